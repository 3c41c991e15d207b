#pragma once
// What the farm answers to the agent's requests, read from its JSON: the job
// list, power levels, loads, slice logs, account statuses and parameters.
// Every reader throws TractorReplyError (or the error of the record it
// builds: PowerLevelError, JobError, AttrError) on an answer it cannot use.
#include "common/PowerLevels.h"
#include "core/FarmSettings.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"

#include <nlohmann/json.hpp>

#include <map>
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

// A reply field's JSON text; TractorReplyError when it is not JSON.
nlohmann::ordered_json parse_reply_json(const std::string &text);

// The farm's job list (reply to "joblist6" and the pushed "joblist6data").
JobListResult parse_joblist(const nlohmann::ordered_json &document);
// A power-level list of the farm's JSON.
PowerLevelTable power_levels_from_json(const nlohmann::ordered_json &list);
// Running-job lists with "powerindex", even indices first.
nlohmann::ordered_json prepare_running_powers(const nlohmann::ordered_json &list);
// The "information" answers.
JobPreregistration preregistration_from_json(const nlohmann::ordered_json &doc);
std::pair<ProcessorLoadSummary, ProcessorLoadSummary> farm_load_from_json(const nlohmann::ordered_json &doc);
OldFarmParameters old_farm_parameters_from_json(const nlohmann::ordered_json &doc);
std::string account_status_from_json(const nlohmann::ordered_json &doc);
// "executionlogsresult" and "checkaccountsdata".
std::vector<SliceLog> slice_logs_from_json(const nlohmann::ordered_json &list);
std::map<std::string, AccountStatusValue> accounts_statuses_from_json(const nlohmann::ordered_json &doc);

}  // namespace vantorell
