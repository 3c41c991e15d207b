// The GUI's requests to the farm, blocking and threaded, and the farm's job list.
#include "common/Vantorell.h"
#include "tractor/FarmReplies.h"
#include "tractor/Tractor.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

namespace vantorell {

using json = nlohmann::ordered_json;

namespace {

std::string field(const Message &m, size_t i) {
    if (i >= m.size()) throw TractorReplyError(fmt::format("Reply has no field {}: {}", i, debugFields(m)));
    return m[i].str();
}

Message withNames(Message m, const std::vector<std::string> &names) {
    for (const auto &n : names) m.emplace_back(n);
    return m;
}

std::string decimal(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

// ---- waiting for a command ----------------------------------------------------

double Tractor::fixed_timeout(double seconds) const {
    if (setup().timeoutOverride) {
        const auto override_ = setup().timeoutOverride();
        if (override_ && *override_ != 0) return *override_;
    }
    return seconds;
}

double Tractor::request_timeout(const char *setting) const { return fixed_timeout(farmSettings().getDouble(setting)); }

std::optional<Message> Tractor::_send_and_await_command(Message fields, double timeout_) {
    if (threadRunning_ && std::this_thread::get_id() == threadId_)
        throw std::logic_error("blocking farm request on the tractor thread");
    if (!threadRunning_) return std::nullopt;
    auto command = std::make_shared<TractorCommand>(std::move(fields));
    _send_to_thread_and_wake_it(inbox::SendCommand{command});
    auto reply = command->wait(timeout_);
    if (!reply) command->is_cancelled = true;
    return reply;
}

// ---- requests -------------------------------------------------------------------

std::optional<JobPreregistration> Tractor::preregister_job() {
    const auto reply = _send_and_await_command(
        {"information2", "powerlevels", "pricing caveat", "checkaccount", "jobnumber", "tosver", "renderappnamelist"},
        request_timeout("JobInitTimeout"));
    if (!reply) return std::nullopt;
    return preregistration_from_json(parse_reply_json(field(*reply, 1)));
}

std::vector<std::string> Tractor::get_job_numbers(int count) {
    const auto reply =
        _send_and_await_command({"jobnumbers", std::to_string(count)}, request_timeout("AdditionalJobNumberTimeout"));
    if (!reply || reply->empty() || (*reply)[0] != "ok") return {};
    std::vector<std::string> out;
    for (size_t i = 1; i < reply->size(); ++i) out.push_back("job" + (*reply)[i].str());
    return out;
}

static std::string joblistOptions(const TractorSetup &s) {
    const long long finished = s.jobStatusFinishedTimeout ? s.jobStatusFinishedTimeout() : 86400;
    return json{{"includeFinishedWithinSeconds", finished}}.dump();
}

std::optional<JobListResult> Tractor::get_current_jobs() {
    const auto reply = _send_and_await_command({"joblist6", joblistOptions(setup())}, request_timeout("JobStatusTimeout"));
    if (!reply) return std::nullopt;
    return parse_joblist(parse_reply_json(field(*reply, 1)));
}

void Tractor::request_current_jobs() {
    _threaded_request([this] {
        auto r = get_current_jobs();
        if (r)
            emit on_retrieved_current_jobs(std::make_shared<const std::vector<Job>>(std::move(r->jobs)), r->cpu, r->gpu);
        else
            emit on_retrieved_current_jobs(nullptr, std::nullopt, std::nullopt);
    });
}

std::optional<std::pair<ProcessorLoadSummary, ProcessorLoadSummary>> Tractor::get_farm_load() {
    const auto reply = _send_and_await_command({"information2", "farmload"}, request_timeout("UpdateFarmLoadTimeout"));
    if (!reply) return std::nullopt;
    return farm_load_from_json(parse_reply_json(field(*reply, 1)));
}

void Tractor::request_farm_load() {
    _threaded_request([this] {
        const auto reply = _send_and_await_command({"information2", "runningpowers", "runningpowersgpu"},
                                                   request_timeout("GetFarmLoadTimeout"));
        if (!reply) {
            emit on_retrieved_farm_load(std::nullopt, std::nullopt);
            return;
        }
        const json doc = parse_reply_json(field(*reply, 1));
        if (!doc.is_object() || !doc.contains("runningpowers") || !doc.contains("runningpowersgpu"))
            throw TractorReplyError("Reply lacks the running powers");
        emit on_retrieved_farm_load(prepare_running_powers(doc["runningpowers"]),
                                    prepare_running_powers(doc["runningpowersgpu"]));
    });
}

static bool isOk(const std::optional<Message> &reply) { return reply && !reply->empty() && (*reply)[0] == "ok"; }

bool Tractor::cancel_jobs(const std::vector<std::string> &names) {
    return isOk(_send_and_await_command(withNames({"jobcancel"}, names), request_timeout("CancelJobTimeout")));
}

bool Tractor::redirect_job(const std::string &name, const std::string &folder) {
    const bool ok = isOk(_send_and_await_command({"jobredirect2", name, folder}, request_timeout("RedirectJobOutputTimeout")));
    if (ok) _send_to_thread_and_wake_it(inbox::JustRedirectedJob{});
    return ok;
}

bool Tractor::change_jobs_power(const std::vector<std::string> &names, double power) {
    Message m = withNames({"jobfaster"}, names);
    m.emplace_back(decimal(power));
    return isOk(_send_and_await_command(std::move(m), request_timeout("ChangeJobPowerTimeout")));
}

JobBudgetResponse Tractor::change_job_budget(const std::string &name, const std::string &budget, bool autopower) {
    const auto reply = _send_and_await_command({"jobbudget", name, budget, autopower ? "1" : "0"},
                                               request_timeout("ChangeJobBudgetTimeout"));
    if (reply && !reply->empty()) {
        if ((*reply)[0] == "jobbudgetok") return JobBudgetResponse::Succeeded;
        if ((*reply)[0] == "jobbudgettoolate") return JobBudgetResponse::TooLate;
    }
    return JobBudgetResponse::NoResponse;
}

static std::optional<std::vector<std::string>> holdResult(const std::optional<Message> &reply,
                                                          const std::vector<std::string> &names) {
    if (!reply) return names;
    if (!reply->empty() && (*reply)[0] == "nak") {
        std::vector<std::string> failed;
        for (size_t i = 1; i < reply->size(); ++i) failed.push_back((*reply)[i].str());
        return failed;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> Tractor::hold_jobs(const std::vector<std::string> &names) {
    return holdResult(_send_and_await_command(withNames({"jobhold"}, names), request_timeout("HoldUnholdJobTimeout")), names);
}

std::optional<std::vector<std::string>> Tractor::unhold_jobs(const std::vector<std::string> &names) {
    return holdResult(_send_and_await_command(withNames({"jobunhold"}, names), request_timeout("HoldUnholdJobTimeout")),
                      names);
}

std::optional<std::vector<SliceLog>> Tractor::get_slice_logs(const std::string &name) {
    const auto reply = _send_and_await_command({"executionlogs", name}, request_timeout("GetSliceLogsTimeout"));
    if (!reply || reply->empty() || (*reply)[0] != "executionlogsresult") return std::nullopt;
    return slice_logs_from_json(parse_reply_json(field(*reply, 1)));
}

void Tractor::request_slice_logs(const std::string &name) {
    _threaded_request([this, name] { emit on_retrieved_slice_logs(QString::fromStdString(name), get_slice_logs(name)); });
}

FarmParametersAnswer Tractor::get_farm_parameters() {
    const auto reply = _send_and_await_command({"parameters"}, request_timeout("UpdateFarmSettingsTimeout"));
    if (!reply || reply->empty() || (*reply)[0] != "parametersresult") return std::nullopt;
    return parse_reply_json(field(*reply, 1));
}

void Tractor::request_farm_parameters() {
    _threaded_request([this] {
        FarmParametersAnswer answer;
        try {
            answer = get_farm_parameters();
        } catch (const std::exception &e) {
            logf("Asking for farm parameters failed: {}", e.what());
        }
        emit on_retrieved_farm_parameters(answer);
    });
}

OldFarmParametersAnswer Tractor::get_old_farm_parameters() {
    const auto reply = _send_and_await_command(
        {"information2", "powerlevels", "pricing caveat", "ports", "bademails", "addresses", "renderappnamelist"},
        request_timeout("GetOldFarmSettingsTimeout"));
    if (!reply) return std::nullopt;
    json doc;
    try {
        doc = parse_reply_json(field(*reply, 1));
    } catch (const std::exception &e) {
        logf("Old farm parameters could not be read, keeping the current values: {}", e.what());
        return OldFarmParameters{};
    }
    return old_farm_parameters_from_json(doc);
}

void Tractor::request_old_farm_parameters() {
    // The refresh ends with this answer: it is given even when asking failed.
    _threaded_request([this] {
        OldFarmParametersAnswer answer;
        try {
            answer = get_old_farm_parameters();
        } catch (const std::exception &e) {
            logf("Asking for old farm parameters failed: {}", e.what());
        }
        emit on_retrieved_old_farm_parameters(answer);
    });
}

std::optional<bool> Tractor::is_okay_to_quit(bool for_sleep) {
    const auto reply = _send_and_await_command({"oktoquit", json{{"for_sleep", for_sleep}}.dump()},
                                               request_timeout("OkayToQuitTimeout"));
    if (!reply) return std::nullopt;
    return reply->empty() || (*reply)[0] != "no";
}

void Tractor::request_is_okay_to_quit(bool for_sleep) {
    _threaded_request([this, for_sleep] { emit on_retrieved_is_okay_to_quit(is_okay_to_quit(for_sleep)); });
}

std::string Tractor::get_account_status() {
    const auto reply = _send_and_await_command({"information2", "checkaccount"}, fixed_timeout(10));
    if (!reply || reply->size() != 2 || (*reply)[0] != "information") return {};
    return account_status_from_json(parse_reply_json((*reply)[1].str()));
}

std::map<std::string, AccountStatusValue> Tractor::get_accounts_statuses(const std::vector<std::string> &identifiers) {
    const auto reply = _send_and_await_command(withNames({"checkaccounts"}, identifiers), fixed_timeout(10));
    if (!reply || reply->size() != 2 || (*reply)[0] != "checkaccountsdata") return {};
    return accounts_statuses_from_json(parse_reply_json((*reply)[1].str()));
}

}  // namespace vantorell
