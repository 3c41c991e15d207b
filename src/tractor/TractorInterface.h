#pragma once
// What the rest of the agent sees of the farm connection: the requests, their
// results, and the signals that bring answers and the farm's pushes back on
// the GUI thread. The wire, the thread and the conversation stay behind it in
// Tractor.
#include "core/FarmSettings.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {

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

// How far the open upload is: bytes the farm holds of the job's files.
struct UploadProgress {
    std::string job;
    long long done = 0;
    long long total = 0;
};

struct JobListResult {
    std::vector<Job> jobs;
    ProcessorLoadSummary cpu;
    ProcessorLoadSummary gpu;
};

// Shared, not copied: the list goes from the tractor thread to the window and
// the control channel, and copying two thousand jobs on the GUI thread stalls it.
using JobsAnswer = std::shared_ptr<const std::vector<Job>>;
using LoadAnswer = std::optional<ProcessorLoadSummary>;
using JsonAnswer = std::optional<nlohmann::ordered_json>;
using SliceLogsAnswer = std::optional<std::vector<SliceLog>>;
using BoolAnswer = std::optional<bool>;
using TextList = std::vector<std::string>;

// Blocking requests wait for the farm: call them from a worker thread, or use
// the request_* forms, which answer through the signals.
class TractorInterface : public QObject, public FarmRequests {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void start() = 0;
    virtual void start_stopping() = 0;
    virtual void join() = 0;
    virtual bool is_running() const = 0;
    virtual void reset_because_farm_addresses_changed() = 0;
    // The SOCKS5 proxy of every connection opened from now on; an empty
    // address or port 0 means a direct connection.
    static void set_socks_proxy(const std::string &address, int port, const std::string &username,
                                const std::string &password);

    virtual std::optional<JobListResult> get_current_jobs() = 0;
    virtual void request_current_jobs() = 0;
    virtual std::optional<std::pair<ProcessorLoadSummary, ProcessorLoadSummary>> get_farm_load() = 0;
    virtual void request_farm_load() = 0;
    virtual bool cancel_jobs(const std::vector<std::string> &names) = 0;
    virtual bool redirect_job(const std::string &name, const std::string &folder) = 0;
    virtual bool change_jobs_power(const std::vector<std::string> &names, double power) = 0;
    virtual JobBudgetResponse change_job_budget(const std::string &name, const std::string &budget,
                                                bool autopower) = 0;
    virtual std::optional<std::vector<std::string>> hold_jobs(const std::vector<std::string> &names) = 0;
    virtual std::optional<std::vector<std::string>> unhold_jobs(const std::vector<std::string> &names) = 0;
    virtual void request_slice_logs(const std::string &name) = 0;
    virtual std::optional<std::vector<SliceLog>> get_slice_logs(const std::string &name) = 0;
    virtual FarmParametersAnswer get_farm_parameters() = 0;
    virtual void request_farm_parameters() = 0;
    virtual OldFarmParametersAnswer get_old_farm_parameters() = 0;
    virtual void request_old_farm_parameters() = 0;
    virtual std::optional<bool> is_okay_to_quit(bool for_sleep) = 0;
    virtual void request_is_okay_to_quit(bool for_sleep) = 0;
    virtual std::string get_account_status() = 0;
    virtual std::map<std::string, AccountStatusValue> get_accounts_statuses(
        const std::vector<std::string> &identifiers) = 0;

    // Packs the logs, settings and job database for the farm to collect.
    virtual bool make_tech_support_zip_in_outgoing_folder() = 0;

    virtual bool receiving() const = 0;
    virtual std::vector<std::string> heldjobs() const = 0;
    virtual std::shared_ptr<const std::map<std::string, std::string>> outputfolder() const = 0;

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
    // The farm delivers output for a job whose output folder it never sent;
    // once per job and run. Receiving stays off until the job has a folder.
    void on_undeliverable_output(const QString &job);
    // The open upload moved on (a few times a second at most), or ended:
    // `open` false once it completed, was held or cancelled.
    void on_upload_progress(const QString &job, qint64 done, qint64 total, bool open);

};

// The process-wide tractor (GUI thread).
TractorInterface &tractor();

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::JobsAnswer)
Q_DECLARE_METATYPE(vantorell::LoadAnswer)
Q_DECLARE_METATYPE(vantorell::SliceLogsAnswer)
Q_DECLARE_METATYPE(vantorell::BoolAnswer)
Q_DECLARE_METATYPE(vantorell::TextList)
Q_DECLARE_METATYPE(nlohmann::ordered_json)
