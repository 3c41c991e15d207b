/*
 * Turns a job record into a table row: one display text per column, with the figures, family,
 * progress and revision kept beside them. makeJobRow builds the whole row, calling makeJobRowData
 * for the texts and taking the job over last. Later, refreshTimeTexts rewrites just the texts that
 * follow the clock, and jobFingerprint condenses a record to one number for comparison. Settings
 * and the current time arrive through a JobDisplayContext, so one context gives rows that agree
 * with each other. What outlives a call is the revision counter and a per-thread cache of
 * submission times.
 */
#include "jobs/JobRowData.h"
#include "jobs/JobRowLook.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace vantorell {

namespace {

// Indexed by JobColumn, so the entries must stay in the order of that enum: index 5,
// ColFarmStatus, is the centred "Farm Status" with a tooltip. An enum value added without an entry
// here would leave a zeroed one at the end, with a null header.
const JobColumnInfo Columns[JobColumnCount] = {
    {"Job Number", true, true}, {"Destination Machine", true, true}, {"Submitted On", false, false},
    {"Render App", true, true}, {"Scene File", true, true},          {"Farm Status", false, true},
    {"Progress", false, false}, {"Frames Rendered", false, false},   {"Power", false, false},
    {"Rate", false, false},     {"Cost Consumed", false, false},     {"Cost Expected", false, false},
    {"Budget", false, false},   {"Exceptions", false, true},         {"Estimated Completion", false, true},
    {"Hold", false, false},     {"Processor", false, false},
};

QString q(const std::string &s) { return QString::fromStdString(s); }

QString dollars(double value, int decimals) { return "US $" + QString::number(value, 'f', decimals); }

// The budget may be stored as a number or as text. Having no value is kept apart from 0, so that
// the cell stays blank when there is nothing to read.
std::optional<double> budgetNumber(const Job &job) {
    const auto b = job.budget();
    if (!b) return std::nullopt;
    if (b->is_number()) return b->get<double>();
    if (b->is_string()) {
        const std::string t = b->get<std::string>();
        if (t.empty()) return std::nullopt;
        try {
            // std::stod throws on text that does not begin with a number and on values out of
            // range; both end as no budget. It stops at the first character it cannot use, so "250
            // max" reads as 250.
            return std::stod(t);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Takes what follows the first dash, so later dashes stay in the machine name: "abc-node-7" gives
// "node-7". Without a dash the result is empty.
std::string machineOf(const Job &job) {
    const std::string d = job.destination().value_or("");
    const auto cut = d.find('-');
    return cut == std::string::npos ? std::string() : d.substr(cut + 1);
}

// Shows what is left of a hold in its largest whole unit, rounded down. With a holdDuration of
// 86400 and a hold begun 3600 seconds ago, 82800 seconds are left and the text is "23hrs"; with
// 3600 left it is "1hr". An absent, null, zero or false hold gives no text.
QString holdText(const Job &job, const JobDisplayContext &c) {
    const auto h = job.hold();
    if (!h || h->is_null()) return {};
    if (h->is_number_integer()) {
        const long long began = h->get<long long>();
        if (began == 0) return {};
        // A hold past its end is clamped to 0 and reads "0secs" instead of a negative time.
        const long long left = std::max(0LL, began + c.holdDuration - (long long)c.now);
        long long n;
        const char *unit;
        if (left >= 86400)
            n = left / 86400, unit = "day";
        else if (left >= 3600)
            n = left / 3600, unit = "hr";
        else if (left >= 60)
            n = left / 60, unit = "min";
        else
            n = left, unit = "sec";
        return QString::number(n) + unit + (n == 1 ? "" : "s");
    }
    if (h->is_boolean()) return h->get<bool>() ? "*" : "";
    // Other kinds of value say that the job is held but not since when, so a bare mark is shown.
    return "*";
}

// The local time of a submission. A job's row is made again whenever the
// farm's row changes, and each local time looks the time zone up again:
// the texts made on this thread are kept, by the second.
QString submittedText(long long seconds, bool monthFirst) {
    // One map per date order, so that a changed setting cannot bring back a text made in the other
    // order. Being thread_local, the maps need no lock.
    thread_local std::unordered_map<long long, QString> made[2];
    auto &texts = made[monthFirst ? 1 : 0];
    const auto it = texts.find(seconds);
    if (it != texts.end()) return it->second;
    // Bounds the memory: a full map is emptied and fills again, at the cost of repeated
    // conversions.
    if (texts.size() >= 100000) texts.clear();
    const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds);
    return texts[seconds] = when.toString(monthFirst ? QStringLiteral("MM/dd hh:mm") : QStringLiteral("dd/MM hh:mm"));
}

}  // namespace

const JobColumnInfo &jobColumn(int column) { return Columns[column]; }

QString jobColumnHeader(int column) { return QString(Columns[column].header).replace(' ', '\n'); }

std::string groupedState(const std::string &state) {
    return state.rfind("uploading", 0) == 0 ? std::string("uploading") : state;
}

// Decides by the same cases as holdText, so that a job counted as held also has a text in the Hold
// column. Change the two together.
bool isHeld(const Job &job) {
    const auto h = job.hold();
    if (!h || h->is_null()) return false;
    if (h->is_number_integer()) return h->get<long long>() != 0;
    if (h->is_boolean()) return h->get<bool>();
    return true;
}

JobDisplayContext JobDisplayContext::defaults(const std::string &agentGuid, double now) {
    JobDisplayContext c;
    c.agentGuid = agentGuid;
    // The account is the part before the first dash. Without a dash, find gives npos and substr
    // keeps the whole string.
    c.bareAgentGuid = agentGuid.substr(0, agentGuid.find('-'));
    c.now = now;
    c.levels = std::make_shared<const PowerLevelTable>(defaultPowerLevels());
    const auto d = FarmSettings::builtInDefaults();
    auto list = [&](const char *key) { return d.at(key).get<std::vector<std::string>>(); };
    c.stateOrder = list("JobStatusStateOrder");
    c.showLogsDisabled = list("JobStatusShowLogsDisabledStates");
    c.changePowerDisabled = list("JobStatusChangePowerDisabledStates");
    c.changeBudgetDisabled = list("JobStatusChangeBudgetDisabledStates");
    c.holdUnholdDisabled = list("JobStatusHoldUnholdDisabledStates");
    c.redirectDisabled = list("JobStatusRedirectOutputDisabledStates");
    c.resubmitDisabled = list("JobStatusResubmitDisabledStates");
    c.cancelDisabled = list("JobStatusCancelDisabledStates");
    return c;
}

JobDisplayContext JobDisplayContext::fromAgent(const AgentState &state, const FarmSettings &f) {
    JobDisplayContext c;
    c.agentGuid = state.agentGuid();
    c.bareAgentGuid = state.bareAgentGuid().value_or("");
    c.online = state.isOnline();
    c.pathSeparator = platform::current().pathSeparator();
    // Counted in whole milliseconds and divided as a double, so `now` keeps its fraction of a
    // second.
    c.now = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()) /
            1000.0;
    c.levels = powerLevels();
    c.stateOrder = f.getStringList("JobStatusStateOrder");
    c.holdDuration = f.getInt("JobStatusHoldDuration");
    c.showLogsDisabled = f.getStringList("JobStatusShowLogsDisabledStates");
    c.changePowerDisabled = f.getStringList("JobStatusChangePowerDisabledStates");
    c.changeBudgetDisabled = f.getStringList("JobStatusChangeBudgetDisabledStates");
    c.holdUnholdDisabled = f.getStringList("JobStatusHoldUnholdDisabledStates");
    c.redirectDisabled = f.getStringList("JobStatusRedirectOutputDisabledStates");
    c.resubmitDisabled = f.getStringList("JobStatusResubmitDisabledStates");
    c.cancelDisabled = f.getStringList("JobStatusCancelDisabledStates");
    // Read in a try of its own: if a local setting fails, the farm's lists above stand, and a
    // field not yet assigned keeps its default, month first or no line limit.
    try {
        c.monthFirst = iniSettings().uiDateFormat() == "MM/DD";
        c.summaryLineMax = iniSettings().job_summary_line_max();
    } catch (...) {
        logException(std::current_exception());
    }
    return c;
}

// All fields are converted inside one try, so the first that throws ends the work and the columns
// after it stay blank. The order of the steps therefore decides what survives a bad record.
JobRowData makeJobRowData(const Job &job, const JobDisplayContext &c) {
    JobRowData r;
    auto &t = r.text;
    try {
        t[ColJobNumber] = q(job.jobname().value_or(""));
        t[ColDestinationMachine] = q(machineOf(job));
        // A job without a start time is shown as submitted now, and the sort makes the same
        // assumption.
        t[ColSubmittedOn] = submittedText(job.starttime().value_or((long long)c.now), c.monthFirst);
        {
            // Lower-cases the name, then raises a letter at the start of each blank-separated
            // word. A word that begins with a digit is left lower: "3d TOOL" becomes "3d Tool".
            QString app = q(job.renderapp().value_or("")).toLower();
            bool start = true;
            for (QChar &ch : app) {
                if (start && ch.isLetter()) ch = ch.toUpper();
                start = ch.isSpace();
            }
            t[ColRenderApp] = app;
        }
        {
            QString scene = q(job.scenefile().value_or(""));
            // The farm keeps relative paths with backslashes; shown as this system writes them.
            if (c.pathSeparator == '/') scene.replace('\\', '/');
            // The extension is cut only when its dot lies in the file name and is not that name's
            // first character. "shots/a.ext" has its slash at 5 and its dot at 7 and becomes
            // "shots/a", while "shots/.ext" and "v1.2/scene" stay whole. A subscene follows in
            // brackets, as in "shots/a(cam)".
            const int slash = std::max(scene.lastIndexOf('/'), scene.lastIndexOf('\\'));
            const int dot = scene.lastIndexOf('.');
            if (dot > slash + 1) scene.truncate(dot);
            const std::string sub = job.subscene().value_or("");
            if (!sub.empty()) scene += "(" + q(sub) + ")";
            t[ColSceneFile] = scene;
        }
        const std::string state = job.clientstate().value_or("");
        const bool held = isHeld(job);
        // A held job is not what its state says it does.
        t[ColFarmStatus] = held && state != "cancelled" && state != "auto-cancelled" && state != "downloaded"
                               ? QStringLiteral("held")
                               : q(state);
        t[ColProgress] = q(job.progress().value_or(""));
        const long long frames = job.framecount().value_or(0);
        if (job.output() && frames != 0) t[ColFramesRendered] = QString("%1 of %2").arg(*job.output()).arg(frames);
        const auto power = job.power();
        if (power) t[ColPower] = QString::number(*power, 'f', 1) + (job.autopower().value_or(0) ? " (auto)" : "");
        // The rate is looked up in two steps: the power picks a level, then rateindex picks a rate
        // within it. A missing index becomes -1 and fails the range check, which leaves the cell
        // blank.
        if (power && c.levels && !c.levels->empty()) {
            const PowerLevel level = find_powerlevel_by_power(*c.levels, *power);
            const long long index = job.rateindex().value_or(-1);
            if (index >= 0 && index < (long long)level.rates.size())
                t[ColRate] = "US $" + QString::number(level.rates[size_t(index)], 'f', 4);
        }
        if (const auto cost = job.cost()) t[ColCostConsumed] = dollars(*cost, 2);
        // An estimate of 0 leaves the cell blank, whereas a consumed cost of 0 is shown as "US
        // $0.00".
        if (const auto e = job.estimate(); e && *e != 0) t[ColCostExpected] = dollars(*e, 0);
        if (const auto b = budgetNumber(job)) t[ColBudget] = dollars(*b, 0);
        // The record's own exception text wins. The mail markers are consulted only for a
        // suspended job, and the first match in this order is shown.
        if (const auto ex = job.exception(); ex && !ex->empty()) {
            t[ColExceptions] = q(*ex);
        } else if (state == "suspended" && job.sentmail()) {
            const std::string m = *job.sentmail();
            if (m.find("nooutput") != std::string::npos)
                t[ColExceptions] = "No Output";
            else if (m.find("badframe") != std::string::npos)
                t[ColExceptions] = "Bad Frame";
            else if (m.find("joberror") != std::string::npos)
                t[ColExceptions] = "Error";
        }
        // An `etc` of 0 counts as no estimate. refreshTimeTexts relies on the cell being blank for
        // held jobs and for those not rendering.
        if (state == "rendering" && !held && job.etc() && *job.etc())
            t[ColEstimatedCompletion] = q(humanize_at(double(*job.etc()), c.now));
        t[ColHold] = holdText(job, c);
        t[ColProcessor] = q(job.processor().value_or(""));
    } catch (...) {
        // Logging can throw too, for instance while the broken job is written out. That is
        // swallowed so the caller still gets the row with the texts made so far.
        try {
            logf("Failed to fully convert {} to displayable data:", job.toString());
            logException(std::current_exception());
        } catch (...) {
        }
    }
    return r;
}

std::uint64_t newJobRowRevision() {
    static std::atomic<std::uint64_t> last{0};
    // The increment comes before the value is returned, so the first revision is 1 and 0 stays
    // free for "not known". The atomic keeps two threads from drawing the same number.
    return ++last;
}

// The steps depend on their order: the family needs `primary`, and everything must be read from
// `job` before it is moved into the row at the end.
JobRow makeJobRow(Job job, const JobDisplayContext &context) {
    JobRow row;
    row.data = makeJobRowData(job, context);
    row.primary = job.bareAgentGuid() == context.bareAgentGuid;
    row.name = job.jobname().value_or("");
    row.family = jobRowFamily(job, row.primary);
    if (const auto done = progressFraction(job)) row.progress = float(*done);
    JobRowFigures &f = row.figures;
    // A failure here leaves the remaining figures at their defaults, without losing the texts
    // already made.
    try {
        f.starttime = job.starttime();
        f.delivered = job.output().value_or(0);
        f.frames = job.framecount().value_or(0);
        f.estimate = job.estimate();
        f.cost = job.cost();
        const std::string state = job.clientstate().value_or("");
        if (state == "rendering") f.renderingEtc = job.etc().value_or(0);
        f.power = job.power().value_or(0);
        f.processor = job.processor() ? q(*job.processor()) : QStringLiteral("?");
        f.state = q(groupedState(state));
    } catch (...) {
        logException(std::current_exception());
    }
    row.revision = newJobRowRevision();
    row.job = std::move(job);
    return row;
}

namespace {

// FNV-1a over the value's kind and contents, keys included.
void mix(std::uint64_t &h, const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        // The byte goes in before the multiplication, so the same bytes in another order give
        // another result.
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
}

// Walks the value depth first, passing one running hash by reference, so what each part adds
// depends on everything mixed in before it.
void fingerprint(std::uint64_t &h, const attr_utils::Json &v) {
    const auto kind = static_cast<unsigned char>(v.type());
    // The kind goes in first, so that values with like contents but different types differ, such
    // as the text "1" and the number 1.
    mix(h, &kind, 1);
    switch (v.type()) {
    case attr_utils::Json::value_t::object:
        for (const auto &[key, value] : v.items()) {
            mix(h, key.data(), key.size());
            fingerprint(h, value);
        }
        break;
    case attr_utils::Json::value_t::array:
        for (const auto &value : v) fingerprint(h, value);
        break;
    case attr_utils::Json::value_t::string: {
        const auto &text = v.get_ref<const std::string &>();
        const size_t size = text.size();
        // The length precedes the characters, so where a text ends does not depend on what it
        // contains.
        mix(h, &size, sizeof size);
        mix(h, text.data(), size);
        break;
    }
    case attr_utils::Json::value_t::boolean: {
        const bool b = v.get<bool>();
        mix(h, &b, 1);
        break;
    }
    case attr_utils::Json::value_t::number_integer: {
        const auto n = v.get<std::int64_t>();
        mix(h, &n, sizeof n);
        break;
    }
    case attr_utils::Json::value_t::number_unsigned: {
        const auto n = v.get<std::uint64_t>();
        mix(h, &n, sizeof n);
        break;
    }
    case attr_utils::Json::value_t::number_float: {
        const double d = v.get<double>();
        mix(h, &d, sizeof d);
        break;
    }
    // Kinds without a case, null among them, are told apart by the kind byte alone.
    default: break;
    }
}

}  // namespace

std::uint64_t jobFingerprint(const Job &job) {
    std::uint64_t h = 1469598103934665603ULL;
    fingerprint(h, job.to_map());
    return h;
}

// Only texts that are already there are made again: a blank cell means the column did not apply
// when the row was made, and the record has not changed since. A hold with 120 seconds left reads
// "2mins"; one second later it becomes "1min" and the row gets a new revision, then nothing
// changes until 59 are left.
bool refreshTimeTexts(JobRow &row, const JobDisplayContext &c) {
    const Job &job = row.job;
    // Read without taking a copy of texts shared with other rows.
    const auto &t = std::as_const(row.data.text);
    bool changed = false;
    const auto update = [&](int column, QString now) {
        // Comparing first avoids a write that would detach the shared vector and copy it for
        // nothing, and keeps the revision when the row looks the same.
        if (now == t[column]) return;
        row.data.text[column] = std::move(now);
        changed = true;
    };
    try {
        if (!t[ColEstimatedCompletion].isEmpty() && job.etc())
            update(ColEstimatedCompletion, q(humanize_at(double(*job.etc()), c.now)));
        if (!t[ColHold].isEmpty()) update(ColHold, holdText(job, c));
    } catch (...) {
        logException(std::current_exception());
    }
    if (changed) row.revision = newJobRowRevision();
    return changed;
}

std::vector<int> longestTexts(const std::vector<JobRow> &rows, int column, int count) {
    std::vector<int> order;
    if (column < 0 || column >= int(JobColumnCount) || count <= 0) return order;
    // Longest first, then in row order: the lengths are read once.
    std::vector<std::pair<int, int>> byLength;
    byLength.reserve(rows.size());
    // Lengths are stored negated, so the plain ascending order of pairs puts the longest first and
    // breaks ties by the lower row. Lengths 4, 9 and 9 with a count of 2 give rows 1 and 2.
    for (int i = 0; i < int(rows.size()); ++i) byLength.emplace_back(-rows[size_t(i)].data.text[column].size(), i);
    // The count is capped at the number of rows, so `keep` cannot pass the end.
    const auto keep = byLength.begin() + std::min<std::ptrdiff_t>(count, std::ptrdiff_t(byLength.size()));
    // Only the part before `keep` is put in order; what lies behind it is unspecified and must not
    // be read.
    std::partial_sort(byLength.begin(), keep, byLength.end());
    for (auto it = byLength.begin(); it != keep; ++it) order.push_back(it->second);
    return order;
}

}  // namespace vantorell
