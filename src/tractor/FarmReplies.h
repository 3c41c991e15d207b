#pragma once
// What the farm answers to the agent's requests, read from its JSON: the job
// list, power levels, loads, slice logs, account statuses and parameters.
// Free functions, so that they are tested and fuzzed without a running tractor.
// A reader throws TractorReplyError (or the error of the record it builds:
// PowerLevelError, JobError, AttrError) on an answer it cannot use; the job
// list and the old farm parameters take what they can read of a faulty one.
#include "tractor/FarmRequest.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {

// One row of the farm's job list (a JSON list) as a job record's map, the
// columns named and converted; the job list reader's step for each row.
nlohmann::ordered_json job_row_to_map(const nlohmann::ordered_json &row, const PowerLevelTable &levels);
// The "jobname" of such a map, or "" when it has no name as text.
std::string job_map_name(const nlohmann::ordered_json &map);
// A GI pre-pass is listed as its job's name and "GI"; its state, progress and
// cost are folded into the main job's map.
bool is_gi_pass_name(const std::string &name);
void fold_gi_pass(nlohmann::ordered_json &main, const nlohmann::ordered_json &gi);

// A reply field's JSON text; TractorReplyError when it is not JSON.
nlohmann::ordered_json parse_reply_json(const std::string &text);

// A power-level list of the farm's JSON.
PowerLevelTable power_levels_from_json(const nlohmann::ordered_json &list);
// Running-job lists with "powerindex", even indices first.
nlohmann::ordered_json prepare_running_powers(const nlohmann::ordered_json &list);
// The "information" answers.
JobPreregistration preregistration_from_json(const nlohmann::ordered_json &doc);
std::pair<ProcessorLoadSummary, ProcessorLoadSummary> farm_load_from_json(const nlohmann::ordered_json &doc);
// Takes every item it can read; an item missing or unreadable is left out,
// with a log line, and keeps its current value.
OldFarmParameters old_farm_parameters_from_json(const nlohmann::ordered_json &doc);
std::string account_status_from_json(const nlohmann::ordered_json &doc);
// "executionlogsresult" and "checkaccountsdata".
std::vector<SliceLog> slice_logs_from_json(const nlohmann::ordered_json &list);
std::map<std::string, AccountStatusValue> accounts_statuses_from_json(const nlohmann::ordered_json &doc);

}  // namespace vantorell
