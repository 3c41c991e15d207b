// Each request's wire form and how its reply is read.
#include "tractor/FarmRequest.h"

#include "common/Vantorell.h"
#include "tractor/FarmReplies.h"

#include <fmt/format.h>

#include <sstream>

namespace vantorell {

using json = nlohmann::ordered_json;

// The switch has no default, so a compiler that checks enum switches can point out a new kind.
// "failed" is reached only by a value outside the enum.
const char *farm_error_kind_text(FarmError::Kind kind) {
    switch (kind) {
    case FarmError::Kind::NoAnswer: return "no answer";
    case FarmError::Kind::Refused: return "refused";
    case FarmError::Kind::Unreadable: return "unreadable reply";
    }
    return "failed";
}

namespace {

// Reads one reply field, throwing TractorReplyError when the reply is too short. Field 0 is the
// keyword, so callers ask for field 1, and a reply holding only its keyword throws.
std::string field(const Message &m, size_t i) {
    if (i >= m.size()) throw TractorReplyError(fmt::format("Reply has no field {}: {}", i, debugFields(m)));
    return m[i].str();
}

// Appends the names in order, one field each: {"jobcancel"} with job12 and job13 becomes
// {"jobcancel", "job12", "job13"}. An empty list leaves the message as it was.
Message withNames(Message m, const std::vector<std::string> &names) {
    for (const auto &n : names) m.emplace_back(n);
    return m;
}

// Default stream formatting keeps six significant digits and drops trailing zeros, so 2.0 is sent
// as "2" and 0.5 as "0.5", where std::to_string would give "2.000000".
std::string decimal(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

bool isOk(const Message &reply) { return !reply.empty() && reply[0] == "ok"; }

// Only the pointer to the setting's name is kept, so it must outlive the request; the callers pass
// string literals.
RawRequest timed(Message fields, const char *setting) {
    RawRequest r;
    r.fields = std::move(fields);
    r.timeoutSetting = setting;
    return r;
}

// Leaves timeoutSetting null, which is what makes fixedTimeout count.
RawRequest fixed(Message fields, double seconds) {
    RawRequest r;
    r.fields = std::move(fields);
    r.fixedTimeout = seconds;
    return r;
}

// For a well-formed "no", which is returned to the caller; a reply that cannot be read is thrown
// as an exception instead.
FarmError refused(std::string why) { return {FarmError::Kind::Refused, std::move(why)}; }

}  // namespace

namespace request {

RawRequest Preregister::raw() const {
    return timed(
        {"information2", "powerlevels", "pricing caveat", "checkaccount", "jobnumber", "tosver", "renderappnamelist"},
        "JobInitTimeout");
}
Preregister::Reply Preregister::read(const Message &reply) {
    return preregistration_from_json(parse_reply_json(field(reply, 1)));
}

RawRequest JobNumbers::raw() const {
    return timed({"jobnumbers", std::to_string(count)}, "AdditionalJobNumberTimeout");
}
FarmResult<JobNumbers::Reply> JobNumbers::read(const Message &reply) {
    if (!isOk(reply)) return refused("the farm gave no job numbers");
    Reply out;
    for (size_t i = 1; i < reply.size(); ++i) out.push_back("job" + reply[i].str());
    return out;
}

RawRequest CurrentJobs::raw() const {
    // The options travel as JSON text in a single field, by default
    // {"includeFinishedWithinSeconds":86400}, which is one day.
    return timed({"joblist6", json{{"includeFinishedWithinSeconds", finishedWithinSeconds}}.dump()},
                 "JobStatusTimeout");
}
CurrentJobs::Reply CurrentJobs::read(const Message &reply) {
    JobListResult list = parse_joblist(parse_reply_json(field(reply, 1)));
    // Skipped rows are logged but do not fail the request; the list is returned with the rows that
    // could be read.
    for (const auto &[name, why] : list.skipped) logf("Job list row {} left out: {}", name, why);
    return list;
}

CurrentJobsText::Reply CurrentJobsText::read(const Message &reply) { return field(reply, 1); }

RawRequest FarmLoad::raw() const { return timed({"information2", "farmload"}, "UpdateFarmLoadTimeout"); }
FarmLoad::Reply FarmLoad::read(const Message &reply) { return farm_load_from_json(parse_reply_json(field(reply, 1))); }

RawRequest RunningPowers::raw() const {
    return timed({"information2", "runningpowers", "runningpowersgpu"}, "GetFarmLoadTimeout");
}
RunningPowers::Reply RunningPowers::read(const Message &reply) {
    const json doc = parse_reply_json(field(reply, 1));
    // Both keys must be checked first, because operator[] on a const JSON object has undefined
    // behaviour for a missing key.
    if (!doc.is_object() || !doc.contains("runningpowers") || !doc.contains("runningpowersgpu"))
        throw TractorReplyError("Reply lacks the running powers");
    return {prepare_running_powers(doc["runningpowers"]), prepare_running_powers(doc["runningpowersgpu"])};
}

RawRequest CancelJobs::raw() const { return timed(withNames({"jobcancel"}, names), "CancelJobTimeout"); }
FarmResult<Done> CancelJobs::read(const Message &reply) {
    if (!isOk(reply)) return refused("the farm did not cancel the jobs");
    return Done{};
}

RawRequest RedirectJob::raw() const { return timed({"jobredirect2", name, folder}, "RedirectJobOutputTimeout"); }
FarmResult<Done> RedirectJob::read(const Message &reply) {
    if (!isOk(reply)) return refused("the farm did not redirect the job");
    return Done{};
}

RawRequest ChangePower::raw() const {
    Message m = withNames({"jobfaster"}, names);
    // The power comes after the names, so it is the last field whatever their number:
    // {"jobfaster", "job12", "job13", "2"}.
    m.emplace_back(decimal(power));
    return timed(std::move(m), "ChangeJobPowerTimeout");
}
FarmResult<Done> ChangePower::read(const Message &reply) {
    if (!isOk(reply)) return refused("the farm did not change the power");
    return Done{};
}

RawRequest ChangeBudget::raw() const {
    return timed({"jobbudget", name, budget, autopower ? "1" : "0"}, "ChangeJobBudgetTimeout");
}
// Being too late is an expected answer and becomes a refusal with the constant BudgetTooLate,
// which callers can compare with. Any other reply, an empty one included, throws.
FarmResult<Done> ChangeBudget::read(const Message &reply) {
    if (!reply.empty() && reply[0] == "jobbudgetok") return Done{};
    if (!reply.empty() && reply[0] == "jobbudgettoolate") return refused(BudgetTooLate);
    throw TractorReplyError("Budget reply is neither \"jobbudgetok\" nor \"jobbudgettoolate\": " + debugFields(reply));
}

RawRequest HoldJobs::raw() const {
    return timed(withNames({hold ? "jobhold" : "jobunhold"}, names), "HoldUnholdJobTimeout");
}
// Only "nak" carries names: {"nak", "job12"} reports job12 as unchanged. Any other reply, even an
// empty one, gives an empty failed list.
HoldJobs::Reply HoldJobs::read(const Message &reply) {
    Reply out;
    if (!reply.empty() && reply[0] == "nak")
        for (size_t i = 1; i < reply.size(); ++i) out.failed.push_back(reply[i].str());
    return out;
}

RawRequest SliceLogs::raw() const { return timed({"executionlogs", name}, "GetSliceLogsTimeout"); }
// A wrong keyword is a refusal, but the right keyword without a payload throws from field().
FarmResult<SliceLogs::Reply> SliceLogs::read(const Message &reply) {
    if (reply.empty() || reply[0] != "executionlogsresult") return refused("the farm sent no logs");
    return slice_logs_from_json(parse_reply_json(field(reply, 1)));
}

RawRequest FarmParameters::raw() const { return timed({"parameters"}, "UpdateFarmSettingsTimeout"); }
FarmResult<FarmParameters::Reply> FarmParameters::read(const Message &reply) {
    if (reply.empty() || reply[0] != "parametersresult") return refused("the farm sent no parameters");
    return parse_reply_json(field(reply, 1));
}

RawRequest OldFarmParameters::raw() const {
    return timed(
        {"information2", "powerlevels", "pricing caveat", "ports", "bademails", "addresses", "renderappnamelist"},
        "GetOldFarmSettingsTimeout");
}
OldFarmParameters::Reply OldFarmParameters::read(const Message &reply) {
    json doc;
    try {
        doc = parse_reply_json(field(reply, 1));
    } catch (const std::exception &e) {
        logf("Old farm parameters could not be read, keeping the current values: {}", e.what());
        return Reply{};
    }
    return old_farm_parameters_from_json(doc);
}

RawRequest OkayToQuit::raw() const {
    return timed({"oktoquit", json{{"for_sleep", forSleep}}.dump()}, "OkayToQuitTimeout");
}
// Only an explicit "no" holds back quitting; an empty or unknown reply counts as yes.
bool OkayToQuit::read(const Message &reply) { return reply.empty() || reply[0] != "no"; }

RawRequest AccountStatus::raw() const { return fixed({"information2", "checkaccount"}, 10); }
std::string AccountStatus::read(const Message &reply) {
    // The exact size is checked here, so reply[1] can be read directly without field().
    if (reply.size() != 2 || reply[0] != "information")
        throw TractorReplyError("Account reply is not \"information\" with one field: " + debugFields(reply));
    return account_status_from_json(parse_reply_json(reply[1].str()));
}

// Each identifier is a field of its own after the keyword, and the wait is a fixed 10 seconds, not
// a farm setting.
RawRequest AccountsStatuses::raw() const { return fixed(withNames({"checkaccounts"}, identifiers), 10); }
AccountsStatuses::Reply AccountsStatuses::read(const Message &reply) {
    if (reply.size() != 2 || reply[0] != "checkaccountsdata")
        throw TractorReplyError("Accounts reply is not \"checkaccountsdata\" with one field: " + debugFields(reply));
    return accounts_statuses_from_json(parse_reply_json(reply[1].str()));
}

}  // namespace request
}  // namespace vantorell
