#pragma once
// The farm client: one background thread that keeps the agent connected to
// the farm, holds one conversation after another over the FarmTalk engine,
// carries the GUI's requests and reports back through queued Qt signals.
#include "common/PowerLevels.h"
#include "core/FarmSettings.h"
#include "farmtalk/Concurrency.h"
#include "farmtalk/Crypt2.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/TrafficPart.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"
#include "tractor/Conversation.h"
#include "tractor/FarmLink.h"
#include "tractor/Inbox.h"
#include "tractor/ReceivedFiles.h"
#include "tractor/RequestClient.h"
#include "tractor/TractorInterface.h"
#include "tractor/TractorSetup.h"
#include "tractor/TractorState.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorell {

class JobQueue;

// The farm client behind TractorInterface: owns the thread and the pieces it
// wires together (the farm link, the inbox and requests, the received files,
// the state others look at) and runs the conversations.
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
    bool make_tech_support_zip_in_outgoing_folder() override;

    void send_raw(RawRequest request, RawCompletion done) override;
    request::CurrentJobs job_list_request() const override;
    bool is_tractor_thread() const override { return threadRunning_ && std::this_thread::get_id() == threadId_.load(); }

    // ---- state others may look at ----
    bool receiving() const override { return state_.receiving(); }
    std::shared_ptr<const std::map<std::string, std::string>> outputfolder() const override {
        return state_.outputfolder();
    }
    std::vector<std::string> heldjobs() const override { return state_.heldjobs(); }
    std::optional<UploadProgress> current_upload() const override { return state_.current_upload(); }
    void pause_uploads(bool paused) override;
    bool uploads_paused() const override { return state_.uploads_paused(); }
    std::string connected_farm() const override { return state_.connected_farm(); }
    std::string frame_error() const { return state_.frame_error(); }
    // The chosen port and the last probe's answers; absent and empty before
    // the first start.
    std::optional<int> port() const;
    std::map<FarmAddress, std::optional<bool>> ping_results() const;

private:
    explicit Tractor(QObject *parent);

    const TractorSetup &setup() const;
    const FarmSettings &settings() const { return *setup().farmSettings; }

    // tractor thread
    void run();

    mutable std::optional<TractorSetup> setup_;
    std::function<TractorSetup()> makeSetup_;
    Inbox inbox_;
    TractorState state_;
    std::atomic<bool> shutdown_{false};
    std::thread thread_;
    std::atomic<bool> threadRunning_{false};
    std::atomic<std::thread::id> threadId_{};
    // Made by the first start, from the setup.
    std::unique_ptr<FarmLink> link_;
    std::unique_ptr<ReceivedFiles> received_;
    // The tractor thread's own connection to the job queue, while it runs.
    std::unique_ptr<JobQueue> jobqueue_;
    ConversationMemory memory_;
    RequestClient requests_;
};

// Hooks the farm-settings refresh to the tractor: its requests, its answers
// and the reconnection trigger.
void connect_tractor_and_farm_settings(TractorInterface &t, UpdateFarmSettings &u);

}  // namespace vantorell
