#pragma once
// The farm client: one background thread that keeps the agent connected to
// the farm, holds the conversation over the FarmTalk engine, carries the
// GUI's requests and reports back through queued Qt signals.
#include "common/PowerLevels.h"
#include "core/FarmSettings.h"
#include "farmtalk/Concurrency.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/TrafficPart.h"
#include "farmtalk/crypt2.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vantorell {

class JobQueue;
struct Subversion;

// One farm entry point and port; usable as a map key.
struct FarmAddress {
    std::string circuit;
    int port = 0;
    Address as_tuple() const { return {circuit, port}; }
    bool operator==(const FarmAddress &o) const { return circuit == o.circuit && port == o.port; }
    bool operator<(const FarmAddress &o) const {
        return circuit != o.circuit ? circuit < o.circuit : port < o.port;
    }
};

// Absent while its probe runs; written only by that probe's thread.
struct PingResult {
    std::atomic<int> state{-1};  // -1 absent, 0 false, 1 true
    std::optional<bool> was_successful() const {
        const int s = state.load();
        if (s < 0) return std::nullopt;
        return s == 1;
    }
};

// One request-and-reply command carried by the conversation.
struct _Command {
    explicit _Command(Message fields) : outgoing_parts(std::move(fields)) {}
    std::optional<std::string> id;  // tractor thread only
    Message outgoing_parts;
    std::atomic<bool> is_cancelled{false};

    // Sets the reply and the event (tractor thread).
    void answer(Message reply);
    // Waits up to `timeout` seconds; the reply, or absent.
    std::optional<Message> wait(double timeout);
    bool done() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    Message incoming_parts;
};

// ---- request results -----------------------------------------------------

struct ProcessorLoadSummary {
    double load = 0;
    std::optional<double> lowPower;
    std::optional<double> highPower;
    bool operator==(const ProcessorLoadSummary &o) const {
        return load == o.load && lowPower == o.lowPower && highPower == o.highPower;
    }
};

enum class JobBudgetResponse { Succeeded = 1, TooLate = 2, NoResponse = 3 };


struct SliceLog {
    std::string output;
    std::string frames;
    std::optional<std::string> ui_tab_title;
};

struct JobListResult {
    std::vector<Job> jobs;
    ProcessorLoadSummary cpu;
    ProcessorLoadSummary gpu;
};

using JobsAnswer = std::optional<std::vector<Job>>;
using LoadAnswer = std::optional<ProcessorLoadSummary>;
using JsonAnswer = std::optional<nlohmann::ordered_json>;
using SliceLogsAnswer = std::optional<std::vector<SliceLog>>;
using BoolAnswer = std::optional<bool>;
using TextList = std::vector<std::string>;

// A reply that lacks what a request reads.
class TractorReplyError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "TractorReplyError"; }
};

// The farm's job list (reply to "joblist6" and the pushed "joblist6data").
// TractorReplyError / PowerLevelError / JobError on a malformed list.
JobListResult parse_joblist(const nlohmann::ordered_json &document);
// A power-level list of the farm's JSON.
PowerLevelTable power_levels_from_json(const nlohmann::ordered_json &list);
// Running-job lists with "powerindex", even indices first.
nlohmann::ordered_json prepare_running_powers(const nlohmann::ordered_json &list);

// What a tractor needs from the rest of the agent; `fromAgent` takes it from
// the deployment, the folders, the globals and the versions.
struct TractorSetup {
    std::string farmPublicKeyPem;
    std::string staticLinkKey;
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

    static TractorSetup fromAgent();
};

// Also the submission's way to the farm (FarmRequests), installed at start-up.
class Tractor : public QObject, public FarmRequests {
    Q_OBJECT

public:
    explicit Tractor(QObject *parent = nullptr);
    explicit Tractor(TractorSetup setup, QObject *parent = nullptr);
    ~Tractor() override;

    void start();
    void start_stopping();
    void join();
    bool is_running() const;

    void reset_because_farm_addresses_changed();
    void pickup_new_job() override;
    struct InboxMessage {
        Message fields;
        std::shared_ptr<_Command> command;
    };
    void _send_to_thread_and_wake_it(InboxMessage message);
    void _send_to_thread_and_wake_it(Message fields) { _send_to_thread_and_wake_it(InboxMessage{std::move(fields), {}}); }
    // A file received whole and checked (receive thread): unpacks output,
    // installs a build, answers a tech-support request. Absent, or what the
    // receiver answers instead of "fileintact" ("frameerror" stays local).
    std::optional<Message> _receive_callback(const std::string &path, const std::string &size,
                                             const std::string &relative);
    bool make_tech_support_zip_in_outgoing_folder();
    // Runs `function` on a throw-away thread; a failure is printed, nothing emitted.
    void _threaded_request(std::function<void()> function);

    // ---- requests (never on the tractor thread) ----
    std::optional<Message> _send_and_await_command(Message fields, double timeout);
    std::optional<JobPreregistration> preregister_job() override;
    std::vector<std::string> get_job_numbers(int count) override;
    std::optional<JobListResult> get_current_jobs();
    void request_current_jobs();
    std::optional<std::pair<ProcessorLoadSummary, ProcessorLoadSummary>> get_farm_load();
    void request_farm_load();
    bool cancel_jobs(const std::vector<std::string> &names);
    bool redirect_job(const std::string &name, const std::string &folder);
    bool change_jobs_power(const std::vector<std::string> &names, double power);
    JobBudgetResponse change_job_budget(const std::string &name, const std::string &budget, bool autopower);
    std::optional<std::vector<std::string>> hold_jobs(const std::vector<std::string> &names);
    std::optional<std::vector<std::string>> unhold_jobs(const std::vector<std::string> &names);
    void request_slice_logs(const std::string &name);
    FarmParametersAnswer get_farm_parameters();
    void request_farm_parameters();
    OldFarmParametersAnswer get_old_farm_parameters();
    void request_old_farm_parameters();
    std::optional<bool> is_okay_to_quit(bool for_sleep);
    void request_is_okay_to_quit(bool for_sleep);
    std::string get_account_status();
    std::map<std::string, AccountStatusValue> get_accounts_statuses(const std::vector<std::string> &identifiers);
    std::optional<std::vector<SliceLog>> get_slice_logs(const std::string &name);

    // ---- state others may look at ----
    std::optional<int> port() const { return port_.load() ? std::optional<int>(port_.load()) : std::nullopt; }
    bool receiving() const { return receiving_.load(); }
    void set_receiving(bool on) { receiving_ = on; }
    std::shared_ptr<const std::map<std::string, std::string>> outputfolder() const;
    void set_outputfolder(std::map<std::string, std::string> folders);
    std::vector<std::string> heldjobs() const;
    std::string frame_error() const;
    std::map<FarmAddress, std::optional<bool>> ping_results() const;
    std::vector<std::string> farm_circuits_to_try() const;

    // Circuit choice, usable on its own.
    static std::vector<std::string> make_circuits_to_try(const FarmAddresses &addresses);
    static std::string restart_subversion_error(double version, const std::string &summary);

    static long long last_id();

signals:
    void on_retrieved_farm_load(const vantorell::JsonAnswer &cpu, const vantorell::JsonAnswer &gpu);
    void on_retrieved_current_jobs(const vantorell::JobsAnswer &jobs, const vantorell::LoadAnswer &cpu,
                                   const vantorell::LoadAnswer &gpu);
    void on_retrieved_slice_logs(const QString &name, const vantorell::SliceLogsAnswer &logs);
    void on_retrieved_farm_parameters(const vantorell::FarmParametersAnswer &parameters);
    void on_retrieved_old_farm_parameters(const vantorell::OldFarmParametersAnswer &parameters);
    void on_retrieved_is_okay_to_quit(const vantorell::BoolAnswer &ok);
    void on_reconnected();
    void on_should_restart(bool now, double version);
    void on_should_quit();
    void on_received_notifications(const nlohmann::ordered_json &notes);
    void on_delivered_output(const vantorell::TextList &paths);
    void on_clear_guids();

private:
    class Conversation;
    friend class Conversation;

    const TractorSetup &setup() const;
    double request_timeout(const char *setting) const;
    double fixed_timeout(double seconds) const;

    // tractor thread
    void _tractor();
    bool _add_connection(bool log_failure);
    bool init_port();
    bool probe_group(const std::vector<std::string> &circuits, const std::vector<int> &ports);
    void refill_circuits_to_try();
    bool make_connection(bool log_failure);
    void switch_port_if_feasible();
    void _connect_and_talk();
    std::optional<InboxMessage> pop_inbox();
    bool inbox_empty() const;
    void drop_cancelled_commands();

    mutable std::optional<TractorSetup> setup_;
    std::unique_ptr<SocketPair> socket_pair;
    mutable std::mutex inboxMutex_;
    std::deque<InboxMessage> inbox;
    std::atomic<bool> receiving_{true};
    std::atomic<bool> shutdown{false};
    mutable std::mutex stateMutex_;
    std::string frame_error_;
    std::thread thread;
    std::atomic<bool> threadRunning_{false};
    std::atomic<std::thread::id> threadId_{};
    double initial_timeout = 7.0;
    double timeout = 7.0;
    std::vector<std::string> farm_circuits_to_try_;
    std::optional<FarmAddress> farm_address_last_used;
    std::set<std::string> farm_circuits_connected;
    std::map<FarmAddress, std::shared_ptr<PingResult>> ping_results_;
    std::vector<FarmAddress> ping_order_;
    std::optional<std::string> aeskey;
    std::optional<RsaPublicKey> rsa;
    std::atomic<int> port_{0};
    std::unique_ptr<JobQueue> jobqueue;
    std::vector<std::string> heldjobs_;
    std::shared_ptr<const std::map<std::string, std::string>> outputfolder_;
    std::unique_ptr<FarmTalk> farm;
    std::vector<std::shared_ptr<_Command>> in_flight_commands;
    bool has_ever_connected = false;
    // Throw-away request threads still running; the destructor waits for them.
    std::mutex requestsMutex_;
    std::condition_variable requestsDone_;
    int requests_ = 0;
};

// The process-wide tractor (GUI thread).
Tractor &tractor();
// Hooks the farm-settings refresh to the tractor: its requests, its answers
// and the reconnection trigger.
void connect_tractor_and_farm_settings(Tractor &t, UpdateFarmSettings &u);

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::JobsAnswer)
Q_DECLARE_METATYPE(vantorell::LoadAnswer)
Q_DECLARE_METATYPE(vantorell::SliceLogsAnswer)
Q_DECLARE_METATYPE(vantorell::BoolAnswer)
Q_DECLARE_METATYPE(vantorell::TextList)
Q_DECLARE_METATYPE(nlohmann::ordered_json)
