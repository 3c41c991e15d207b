#pragma once
// The farm client: one background thread that keeps the agent connected to
// the farm, holds the conversation over the FarmTalk engine, carries the
// GUI's requests and reports back through queued Qt signals.
#include "common/PowerLevels.h"
#include "core/FarmSettings.h"
#include "farmtalk/Concurrency.h"
#include "farmtalk/Crypt2.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/TrafficPart.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"
#include "tractor/FarmLink.h"
#include "tractor/Inbox.h"
#include "tractor/RequestClient.h"
#include "tractor/TractorInterface.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantorell {

class JobQueue;
class Versions;
struct Subversion;

// What a tractor needs from the rest of the agent; `fromAgent` takes it from
// the deployment, the folders, the globals and the versions given.
struct TractorSetup {
    std::string farmPublicKeyPem;
    std::string staticLinkKey;
    // The farm-tunable settings, and the farm's ports and circuits: read at
    // each use, the farm may change them meanwhile.
    const FarmSettings *farmSettings = nullptr;
    std::function<std::vector<int>()> farmPorts;
    std::function<FarmAddresses()> farmAddresses;
    std::string incomingFolder;
    std::string outgoingFolder;
    std::string jobQueueFolder;
    std::function<std::string()> agentGuid;  // wire form
    std::string version;                     // "PC 4.11"
    nlohmann::ordered_json platformJson;
    std::function<void(bool)> setOnline;
    // Installed subversion numbers and their summary ("4.12 beta, ...").
    std::function<std::vector<double>()> installedSubversions;
    std::function<std::string()> subversionSummary;
    std::function<bool()> runOffline;
    std::function<std::optional<double>()> timeoutOverride;
    std::function<long long()> jobStatusFinishedTimeout;
    // Received files: builds the farm sends go into the versions folder and
    // join the registry through addSubversion (unset: not recorded); the
    // tech-support archive packs the settings folder.
    std::string versionsFolder;
    std::string settingsFolder;
    std::function<void(const Subversion &)> addSubversion;
    // How long an open incoming file may go without data (tests shorten it).
    double receiveStallSeconds = ReceiveInIncomingFolder::DefaultStallSeconds;
    // The traffic parts of a conversation (sender, receiver), in order.
    std::function<std::vector<std::unique_ptr<farmtalk::TrafficPart>>()> makeTrafficParts;

    static TractorSetup fromAgent(Versions &versions);
};

// The farm client behind TractorInterface: the thread, the conversation and
// the requests' wire forms.
class Tractor : public TractorInterface {
    Q_OBJECT

public:
    explicit Tractor(TractorSetup setup, QObject *parent = nullptr);
    // The setup is made when first needed: a login may change the folders
    // and settings it reads.
    explicit Tractor(std::function<TractorSetup()> makeSetup, QObject *parent = nullptr);
    ~Tractor() override;

    void start() override;
    void start_stopping() override;
    void join() override;
    bool is_running() const override;

    void reset_because_farm_addresses_changed() override;
    void pickup_new_job() override;
    void send_to_thread_and_wake_it(InboxMessage message);
    // A file received whole and checked (receive thread): unpacks output,
    // installs a build, answers a tech-support request. Absent, or what the
    // receiver answers instead of "fileintact" ("frameerror" stays local).
    std::optional<Message> _receive_callback(const std::string &path, const std::string &size,
                                             const std::string &relative);
    bool make_tech_support_zip_in_outgoing_folder() override;

    void send_raw(RawRequest request, RawCompletion done) override;
    request::CurrentJobs job_list_request() const override;
    bool is_tractor_thread() const override { return threadRunning_ && std::this_thread::get_id() == threadId_.load(); }

    // ---- state others may look at ----
    std::optional<int> port() const;
    bool receiving() const override { return receiving_.load(); }
    void set_receiving(bool on) { receiving_ = on; }
    std::shared_ptr<const std::map<std::string, std::string>> outputfolder() const override;
    void set_outputfolder(std::map<std::string, std::string> folders);
    std::vector<std::string> heldjobs() const override;
    std::string frame_error() const;
    std::map<FarmAddress, std::optional<bool>> ping_results() const;
    // The open upload, absent when none is open.
    std::optional<UploadProgress> current_upload() const override;
    // "host:port" of the farm the conversation talks to; empty while offline.
    std::string connected_farm() const override;

    static std::string restart_subversion_error(double version, const std::string &summary);

private:
    explicit Tractor(QObject *parent);
    class Conversation;
    friend class Conversation;

    const TractorSetup &setup() const;

    // tractor thread
    void _tractor();
    const FarmSettings &settings() const { return *setup().farmSettings; }
    void _connect_and_talk();

    mutable std::optional<TractorSetup> setup_;
    std::function<TractorSetup()> makeSetup_;
    Inbox inbox_;
    std::atomic<bool> receiving_{true};
    std::atomic<bool> shutdown{false};
    mutable std::mutex stateMutex_;
    std::string frame_error_;
    std::optional<UploadProgress> upload_progress_;
    std::string connected_farm_;
    // Jobs whose refused output the log and the user were told of, once each.
    std::set<std::string> told_undeliverable_;
    std::thread thread;
    std::atomic<bool> threadRunning_{false};
    std::atomic<std::thread::id> threadId_{};
    // Made by the first start, from the setup.
    std::unique_ptr<FarmLink> link_;
    std::unique_ptr<JobQueue> jobqueue;
    std::vector<std::string> heldjobs_;
    std::shared_ptr<const std::map<std::string, std::string>> outputfolder_;
    std::unique_ptr<FarmTalk> farm;
    bool has_ever_connected = false;
    // Job name -> files whose chunks could not be read in an earlier conversation.
    std::map<std::string, std::set<std::string>> upload_read_failures;
    RequestClient requests_;
};

// Hooks the farm-settings refresh to the tractor: its requests, its answers
// and the reconnection trigger.
void connect_tractor_and_farm_settings(TractorInterface &t, UpdateFarmSettings &u);

}  // namespace vantorell
