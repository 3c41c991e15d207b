/*
 * Keeps the simulated farm's jobs, account links, job counter and terms version in memory and
 * mirrors them to state.json in the state folder. The constructor loads that file without a lock;
 * after that, methods touching this memory take mutex_ or, when named with "Locked", expect it
 * held. Most changes rewrite the whole file before returning, while updateJobQuietly() only marks
 * it dirty and leaves the write to flush() or the next save. Account statuses sit apart in
 * accounts.json and are read afresh for each query. Information overrides and ignored-request
 * counts are not written to disk. jobList() and jobRow() turn the loosely typed job records into
 * rows with a fixed column order.
 */
#include "FarmState.h"

#include "common/PowerLevels.h"
#include "farmtalk/FarmTalk.h"

#include <fmt/format.h>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vantorell::farmsim {

// Job names become folder names under "jobs/", so separators are refused, and so is a leading dot,
// which rules out "." and "..". A dot further in is fine: "job12.v2" passes, ".job12" and "a/b" do
// not.
bool safeJobName(const std::string &name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// Turns a path as the agent sends it, with either kind of slash, into a relative one with "/"
// only: "Mac\tex/a.tif" gives "Mac/tex/a.tif". The result never starts at a root or climbs with
// "..", so it can be appended to a folder. Absent means refused; nothing is repaired.
std::optional<std::string> wireToRelative(const std::string &wire) {
    if (wire.empty() || wire.size() > 4096) return std::nullopt;
    if (wire[0] == '\\' || wire[0] == '/') return std::nullopt;
    if (wire.size() >= 2 && wire[1] == ':') return std::nullopt;  // drive letter
    std::string rel;
    std::string part;
    // Moves the finished part into rel. An empty part fails too, which refuses doubled slashes
    // ("a//b") and, through the last call after the loop, a trailing one ("a/").
    auto flush = [&]() -> bool {
        if (part.empty() || part == "." || part == "..") return false;
        if (!rel.empty()) rel += '/';
        rel += part;
        part.clear();
        return true;
    };
    // The unsigned type matters: bytes of 128 and up, as in UTF-8 names, would be negative in a
    // signed char and fall under the control character test.
    for (unsigned char c : wire) {
        if (c < 32 || c == 127) return std::nullopt;
        if (c == '\\' || c == '/') {
            if (!flush()) return std::nullopt;
        } else {
            part += char(c);
        }
    }
    if (!flush()) return std::nullopt;
    return rel;
}

// A missing file and an empty one both give an empty string; load() and accountStatus() take that
// as nothing stored.
std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// QSaveFile writes to a temporary file and puts it in place on commit(), so a reader finds the old
// content or the new, never half of it. On failure the old file stays and the caller gets an
// exception.
void writeFileAtomically(const std::string &path, const std::string &bytes) {
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) ||
        !f.commit())
        throw std::runtime_error("could not write " + path);
}

FarmState::FarmState(std::string dir) : dir_(std::move(dir)) {
    // Also creates dir_ itself, which must exist before the first save because QSaveFile makes no
    // folders.
    QDir().mkpath(QString::fromStdString(dir_ + "/jobs"));
    load();
}

void FarmState::load() {
    const std::string text = readWholeFile(dir_ + "/state.json");
    if (text.empty()) return;
    // With exceptions turned off, broken JSON yields a discarded value, which the object test
    // below turns away. Each member is then taken only if it has the expected type; otherwise its
    // default stays.
    const Json state = Json::parse(text, nullptr, false);
    if (!state.is_object()) return;
    if (state.contains("jobs") && state["jobs"].is_object()) jobs_ = state["jobs"];
    if (state.contains("links") && state["links"].is_object()) links_ = state["links"];
    if (state.contains("nextJobNumber") && state["nextJobNumber"].is_number_integer())
        nextJobNumber_ = state["nextJobNumber"].get<long long>();
    if (state.contains("termsVersion") && state["termsVersion"].is_string())
        termsVersion_ = state["termsVersion"].get<std::string>();
}

// The caller holds mutex_. The whole state is written each time, so the cost grows with the number
// of jobs.
void FarmState::saveLocked() const {
    Json state = {
        {"nextJobNumber", nextJobNumber_}, {"termsVersion", termsVersion_}, {"links", links_}, {"jobs", jobs_}};
    writeFileAtomically(dir_ + "/state.json", state.dump(1));
    // Reached only when the write succeeded; after an exception the state stays dirty and a later
    // flush() tries again.
    dirty_ = false;
}

void FarmState::flush() {
    std::lock_guard lock(mutex_);
    if (dirty_) saveLocked();
}

// For frequent small changes: the record changes in memory and the file waits for flush(). The
// callback runs with mutex_ held, and that is a plain std::mutex, so it must not call a FarmState
// method that locks.
bool FarmState::updateJobQuietly(const std::string &name, const std::function<void(Json &)> &change) {
    std::lock_guard lock(mutex_);
    if (!jobs_.contains(name)) return false;
    change(jobs_[name]);
    dirty_ = true;
    return true;
}

// Stores the link in both directions, so a lookup from either account finds it. Linking the same
// pair again adds no second entry.
void FarmState::linkAccounts(const std::string &a, const std::string &b) {
    std::lock_guard lock(mutex_);
    auto add = [&](const std::string &from, const std::string &to) {
        if (!links_.contains(from)) links_[from] = Json::array();
        if (!linkedLocked(from, to)) links_[from].push_back(to);
    };
    add(a, b);
    add(b, a);
    saveLocked();
}

// The caller holds mutex_. An account always counts as linked to itself. Links are not followed
// further: with a-b and b-c stored, a and c are not linked.
bool FarmState::linkedLocked(const std::string &account, const std::string &other) const {
    if (account == other) return true;
    // Needed before the lookup below: in a const method operator[] cannot insert, and using it
    // with an absent key is undefined.
    if (!links_.contains(account)) return false;
    for (const auto &l : links_[account])
        if (l == other) return true;
    return false;
}

bool FarmState::linked(const std::string &account, const std::string &other) const {
    std::lock_guard lock(mutex_);
    return linkedLocked(account, other);
}

// Makes jobs with varied but repeatable contents. States are dealt out in turn: with "rendering"
// and "held", jobs 0, 2, 4 of the call render and 1, 3, 5 are held. No states means all render.
std::vector<std::string> FarmState::addJobs(const std::string &account, int count,
                                            const std::vector<std::string> &states, const std::string &host,
                                            const std::string &processor, double secondsPerFrame) {
    static const char *const apps[] = {"maya 2024", "cinema4d r26",   "blender 4.1",
                                       "modo 16",   "lightwave 2020", "terragen 4"};
    static const char *const scenes[] = {"harbour_night.ma",    "robot_walk.c4d",      "forest_flyover.blend",
                                         "kitchen_product.lxo", "canyon_sunrise.tgd",  "logo_spin.lws",
                                         "city_block.ma",       "teapot_lookdev.blend"};
    const auto table = powerLevels();
    std::lock_guard lock(mutex_);
    const long long now = std::time(nullptr);
    const bool gpu = processor != "CPU";
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const long long number = nextJobNumber_++;
        const std::string name = "job" + std::to_string(number);
        std::string state = states.empty() ? "rendering" : states[size_t(i) % states.size()];
        // "held" is not stored as a state: such a job is a rendering one with a nonzero "hold"
        // time, which is also how jobList() tells it apart.
        const bool held = state == "held";
        if (held) state = "rendering";
        // The job number alone decides the seed, cut to 32 bits, and different bits of it pick the
        // frames, power, scene and so on. Number 1 gives 2654435761, hence 10 + 1 = 11 frames.
        const unsigned seed = unsigned(number * 2654435761u);
        const long long frames = 10 + seed % 240;
        const PowerLevel &level = (*table)[(seed >> 8) % std::min<size_t>(table->size(), 12)];
        const long long rateIndex = gpu ? 3 : 0;
        // States not named below, such as "uploading", stay at no frames. A rendering job gets at
        // most 89 percent, so it always has frames left: job 1 has 11 * 15 / 100 = 1 frame done
        // and shows "9%".
        long long rendered = 0;
        if (state == "rendering" || state == "suspended" || state == "merging" || state == "stitching")
            rendered = frames * ((seed >> 4) % 90) / 100;
        else if (state == "downloading" || state == "downloaded")
            rendered = frames;
        else if (state == "cancelled" || state == "auto-cancelled")
            rendered = frames * ((seed >> 4) % 40) / 100;
        // The frames still to render, in rising order, starting right after the delivered ones;
        // for job 1 above, 2 to 11.
        Json pending = Json::array();
        for (long long f = rendered + 1; f <= frames; ++f) pending.push_back(f);
        const double rate = level.rates[size_t(rateIndex)];
        Json job = {{"jobname", name},
                    {"agentguid", account + "-" + host},
                    {"destination", account + "-" + host},
                    {"account", account},
                    {"renderapp", apps[seed % 6]},
                    {"scenefile", scenes[(seed >> 3) % 8]},
                    {"framelist", fmt::format("1-{}", frames)},
                    {"framecount", frames},
                    {"power", level.power},
                    {"rateindex", rateIndex},
                    {"processor", processor},
                    {"renderorder", (seed >> 5) % 3 ? "random" : "sequential"},
                    {"clientstate", state},
                    {"progress", fmt::format("{}%", rendered * 100 / frames)},
                    {"starttime", now - (long long)(seed % (3 * 86400))},
                    {"delivered", rendered ? fmt::format("1-{}", rendered) : ""},
                    {"pending", pending},
                    {"cost", rendered * rate},
                    {"estimate", frames * rate},
                    {"outputfolder", "/renders/" + name},
                    {"virtual", true}};
        // Part way into the current frame, so its slice logs have something to show.
        const double frameSeconds = std::max(0.01, secondsPerFrame) / std::max(0.1, level.power);
        // Higher power shortens a frame: 0.2 seconds at power 4 makes 0.05. The two lower bounds
        // keep the time above zero and the divisor away from it.
        job["frameseconds"] = frameSeconds;
        job["framestart"] = monotonic();
        job["tickat"] = monotonic();
        job["credit"] = double(seed % 60) / 100.0;
        // A rendering job tells when it will be done, as the render loop does at each step.
        if (state == "rendering") job["etc"] = now + (long long)std::ceil(double(frames - rendered) * frameSeconds);
        if (held) job["hold"] = now - (long long)(seed % 7200);
        // One job in four or so gets a budget, as text: twice its estimate plus 5, cut to a whole
        // number.
        if (seed % 4 == 0) job["budget"] = std::to_string(long(frames * rate * 2 + 5));
        if (state == "suspended") job["sentmail"] = seed % 2 ? "nooutput" : "badframe";
        if (state == "cancelled" || state == "downloaded" || state == "auto-cancelled") job["finishedtime"] = now;
        jobs_[name] = job;
        names.push_back(name);
    }
    // One write for the whole batch, and before the names are handed out.
    saveLocked();
    return names;
}

// An entry in accounts.json wins, whatever the account looks like. Without one the form decides:
// 20 to 25 digits are "Active", anything else "Invalid". No lock is taken; the file is replaced as
// a whole, so a read during setAccountStatus() still gets complete JSON.
std::string FarmState::accountStatus(const std::string &account) const {
    const std::string text = readWholeFile(dir_ + "/accounts.json");
    if (!text.empty()) {
        const Json accounts = Json::parse(text, nullptr, false);
        if (accounts.is_object() && accounts.contains(account) && accounts[account].is_string())
            return accounts[account].get<std::string>();
    }
    if (account.size() < 20 || account.size() > 25) return "Invalid";
    for (unsigned char c : account)
        if (!std::isdigit(c)) return "Invalid";
    return "Active";
}

// The lock covers reading and writing back together, otherwise two calls at once could lose one of
// the changes.
void FarmState::setAccountStatus(const std::string &account, const std::string &status) {
    std::lock_guard lock(mutex_);
    Json accounts = Json::parse(readWholeFile(dir_ + "/accounts.json"), nullptr, false);
    if (!accounts.is_object()) accounts = Json::object();
    accounts[account] = status;
    writeFileAtomically(dir_ + "/accounts.json", accounts.dump(1));
}

std::string FarmState::termsVersion() const {
    std::lock_guard lock(mutex_);
    return termsVersion_;
}

void FarmState::setTermsVersion(const std::string &version) {
    std::lock_guard lock(mutex_);
    termsVersion_ = version;
    saveLocked();
}

// Reserves numbers without creating jobs: with the counter at 7, a count of 3 returns 7, 8 and 9
// and leaves 10. Saving before returning keeps a restart from giving them out again.
std::vector<long long> FarmState::newJobNumbers(int count) {
    std::lock_guard lock(mutex_);
    std::vector<long long> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back(nextJobNumber_++);
    saveLocked();
    return numbers;
}

void FarmState::save() const {
    std::lock_guard lock(mutex_);
    saveLocked();
}

// Takes over a job record sent for an account; false when the name is missing, unfit or held by
// another account. The same account registering a name again replaces the record. With save false
// the file is not written and dirty_ is not set, so flush() alone won't store the job; call save()
// after the last one.
bool FarmState::registerJob(const Json &record, const std::string &account, bool save) {
    if (!record.is_object() || !record.contains("jobname") || !record["jobname"].is_string()) return false;
    const std::string name = record["jobname"].get<std::string>();
    if (!safeJobName(name)) return false;
    Json job = record;
    job.erase("filelist");
    // Set from the argument over whatever the record claims, as ownership checks rely on this
    // field. The fields below likewise start afresh.
    job["account"] = account;
    job["clientstate"] = "uploading";
    job["progress"] = "0%";
    job["starttime"] = (long long)std::time(nullptr);
    job["delivered"] = "";
    if (!job.contains("outputfolder") || !job["outputfolder"].is_string()) job["outputfolder"] = "";
    std::lock_guard lock(mutex_);
    // Another account's job of that name stays theirs.
    if (jobs_.contains(name) && jobs_[name].value("account", "") != account) return false;
    // A job number taken by "jobnumber(s)" moves the counter past it.
    if (name.rfind("job", 0) == 0) {
        // "job41" with the counter at 40 moves it to 42, so later numbers don't collide. stoll()
        // throws when no digits follow or the number is too large; such a name is still valid and
        // just leaves the counter alone.
        try {
            const long long n = std::stoll(name.substr(3));
            if (n >= nextJobNumber_) nextJobNumber_ = n + 1;
        } catch (...) {
        }
    }
    jobs_[name] = job;
    QDir().mkpath(QString::fromStdString(corralFolder(name)));
    if (save) saveLocked();
    return true;
}

bool FarmState::hasJob(const std::string &name) const {
    std::lock_guard lock(mutex_);
    return jobs_.contains(name);
}

// Returns a copy, so it can be read without the lock, and changing it changes nothing here; use
// updateJob() for that.
std::optional<Json> FarmState::job(const std::string &name) const {
    std::lock_guard lock(mutex_);
    if (!jobs_.contains(name)) return std::nullopt;
    return jobs_[name];
}

// Like updateJobQuietly(), with the same limits on the callback, but the state is on disk when it
// returns true.
bool FarmState::updateJob(const std::string &name, const std::function<void(Json &)> &change) {
    std::lock_guard lock(mutex_);
    if (!jobs_.contains(name)) return false;
    change(jobs_[name]);
    saveLocked();
    return true;
}

std::vector<std::string> FarmState::jobNames(const std::optional<std::string> &account) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
        if (!account || it.value().value("account", "") == *account) names.push_back(it.key());
    return names;
}

// Only joins the path: the name is not checked here and nothing is created.
std::string FarmState::corralFolder(const std::string &job) const { return dir_ + "/jobs/" + job + "/corral"; }
std::string FarmState::outputFolder(const std::string &job) const { return dir_ + "/jobs/" + job + "/output"; }

namespace {

// Reads a field that may be absent or of the wrong type, giving the fallback instead of throwing.
// An integer field accepts true as 1 but not 3.0, while a double field accepts any number.
template <typename T>
T get(const Json &record, const char *key, T fallback) {
    if (!record.contains(key)) return fallback;
    const Json &v = record[key];
    try {
        if constexpr (std::is_same_v<T, std::string>) {
            if (v.is_string()) return v.get<std::string>();
            return fallback;
        } else if constexpr (std::is_same_v<T, double>) {
            if (v.is_number()) return v.get<double>();
            return fallback;
        } else {
            if (v.is_number_integer()) return v.get<long long>();
            if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
            return fallback;
        }
    } catch (...) {
        return fallback;
    }
}

// Decides by the value's type: null, false, 0, "", "0" and empty lists or objects mean no; other
// values mean yes.
bool wantsGiPass(const Json &record) {
    if (!record.contains("gipass")) return false;
    const Json &g = record["gipass"];
    if (g.is_null()) return false;
    if (g.is_boolean()) return g.get<bool>();
    if (g.is_number()) return g.get<double>() != 0;
    if (g.is_string()) return !g.get<std::string>().empty() && g.get<std::string>() != "0";
    return !g.empty();
}

bool finishedState(const std::string &state) {
    return state == "downloaded" || state == "cancelled" || state == "auto-cancelled";
}

}  // namespace

namespace {
// Must keep the order of the array built in jobRow(), since the "raw" step there finds a column by
// its index: [6] is "estimate" in both.
const char *const RowColumns[24] = {
    "jobname",  "starttime", "renderapp",   "framecount",   "power",     "delivered", "estimate",  "clientstate",
    "progress", "scenefile", "sentmail",    "budget",       "agentguid", "cost",      "rateindex", "autopower",
    "subscene", "etc",       "destination", "outputfolder", "hold",      "processor", "exception", "renderorder"};
}

// Forces an item's value, or without one makes the item vanish from answers. The item is first
// taken out of both collections, so the latest call wins and it is never in both. A JSON null
// counts as a value, not as absent.
void FarmState::overrideInformation(const std::string &item, std::optional<Json> value) {
    std::lock_guard lock(mutex_);
    informationDropped_.erase(std::remove(informationDropped_.begin(), informationDropped_.end(), item),
                              informationDropped_.end());
    informationOverrides_.erase(item);
    if (value)
        informationOverrides_[item] = *value;
    else
        informationDropped_.push_back(item);
}

// Sets the count rather than adding to it; zero or less cancels.
void FarmState::ignoreRequests(const std::string &keyword, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count > 0)
        ignoredRequests_[keyword] = count;
    else
        ignoredRequests_.erase(keyword);
}

// Uses up one ignored request. After ignoreRequests("x", 2) two calls return true and the third
// false, the entry having been erased at zero.
bool FarmState::takeIgnoredRequest(const std::string &keyword) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ignoredRequests_.find(keyword);
    if (it == ignoredRequests_.end()) return false;
    if (--it->second <= 0) ignoredRequests_.erase(it);
    return true;
}

void FarmState::resetInformationOverrides() {
    std::lock_guard lock(mutex_);
    informationOverrides_ = Json::object();
    informationDropped_.clear();
}

// Replaces only items already in the answer, so an override never adds one that was not there.
// Dropping an item that is absent does nothing.
void FarmState::applyInformationOverrides(Json &info) const {
    std::lock_guard lock(mutex_);
    for (auto it = informationOverrides_.begin(); it != informationOverrides_.end(); ++it)
        if (info.contains(it.key())) info[it.key()] = it.value();
    for (const auto &item : informationDropped_) info.erase(item);
}

// Builds the 24-column row for one record; readers go by position, so a missing or mistyped field
// gets a default instead of being left out. Power goes out as the level's snpri, not as the stored
// number.
Json FarmState::jobRow(const Json &record) {
    Json power = "";
    if (record.contains("power") && record["power"].is_number())
        power = find_powerlevel_by_power(record["power"].get<double>()).snpri;
    Json budget = "";
    if (record.contains("budget") && (record["budget"].is_string() || record["budget"].is_number()))
        budget = record["budget"];
    Json row = Json::array({
        get<std::string>(record, "jobname", ""),
        get<long long>(record, "starttime", 0),
        get<std::string>(record, "renderapp", ""),
        get<long long>(record, "framecount", 0),
        power,
        get<std::string>(record, "delivered", ""),
        get<double>(record, "estimate", 0.0),
        get<std::string>(record, "clientstate", ""),
        get<std::string>(record, "progress", "0%"),
        get<std::string>(record, "scenefile", ""),
        get<std::string>(record, "sentmail", ""),
        budget,
        get<std::string>(record, "agentguid", ""),
        get<double>(record, "cost", 0.0),
        get<long long>(record, "rateindex", 0),
        get<long long>(record, "autopower", 0),
        get<std::string>(record, "subscene", ""),
        get<long long>(record, "etc", 0),
        get<std::string>(record, "destination", ""),
        get<std::string>(record, "outputfolder", ""),
        get<long long>(record, "hold", 0),
        get<std::string>(record, "processor", "CPU"),
        get<std::string>(record, "exception", ""),
        get<std::string>(record, "renderorder", ""),
    });
    // Comes last so that "raw" values replace columns unchecked, even with a type the defaults
    // above would have refused.
    if (record.contains("raw") && record["raw"].is_object())
        for (size_t i = 0; i < 24; ++i)
            if (record["raw"].contains(RowColumns[i])) row[i] = record["raw"][RowColumns[i]];
    return row;
}

// Returns the rows of the account and those linked to it, together with load figures for the whole
// farm.
Json FarmState::jobList(const std::string &account, double includeFinishedWithinSeconds) const {
    std::lock_guard lock(mutex_);
    const long long now = std::time(nullptr);
    Json rows = Json::array();
    struct Pool {
        int running = 0;
        double low = 0, high = 0;
        // The first job sets both ends; otherwise the initial 0 would remain as the lowest power.
        void add(double p) {
            low = running ? std::min(low, p) : p;
            high = running ? std::max(high, p) : p;
            ++running;
        }
    } cpu, gpu;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        const Json &record = it.value();
        const std::string state = get<std::string>(record, "clientstate", "");
        // Counted before the account filter below, so other accounts' jobs weigh on the load too.
        // Held jobs do not.
        if (state == "rendering" && get<long long>(record, "hold", 0) == 0 && record.contains("power") &&
            record["power"].is_number())
            (get<std::string>(record, "processor", "CPU") == "CPU" ? cpu : gpu).add(record["power"].get<double>());
        if (!linkedLocked(account, record.value("account", ""))) continue;
        // A finished job without "finishedtime" gets an age of 0 and so stays listed for any limit
        // from 0 up.
        if (finishedState(state) && now - get<long long>(record, "finishedtime", now) > includeFinishedWithinSeconds)
            continue;
        // Such a job shows as two rows, the extra one first: "job7GI", then "job7". The extra row
        // is made from a copy with its own state and progress and is not stored.
        if (wantsGiPass(record)) {
            Json gi = record;
            gi["jobname"] = it.key() + "GI";
            gi["clientstate"] = get<std::string>(record, "gistate", "waiting");
            gi["progress"] = get<std::string>(record, "giprogress", "0%");
            gi["delivered"] = "";
            rows.push_back(jobRow(gi));
        }
        rows.push_back(jobRow(record));
    }
    // A pool of about forty slots: each running job takes its power's share.
    auto load = [](const Pool &p) { return std::min(100, int(p.running * 100 / 40) + (p.running ? 5 : 0)); };
    // The load goes by the number of running jobs; their power shows only in the low and high
    // figures. Three jobs give 7 + 5 = 12, none give 0, and from 38 on it stays at 100.
    return Json{{"farmload", load(cpu)},  {"runninglow", cpu.low},    {"runninghigh", cpu.high}, {"gpuload", load(gpu)},
                {"gpupowerlow", gpu.low}, {"gpupowerhigh", gpu.high}, {"joblist", rows}};
}

// Covers the account's own jobs only, not those of linked accounts. An "outputfolder" under "raw"
// goes out as it is, whatever its type.
Json FarmState::outputFolders(const std::string &account) const {
    std::lock_guard lock(mutex_);
    Json folders = Json::object();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
        if (it.value().value("account", "") == account)
            folders[it.key()] = it.value().contains("raw") && it.value()["raw"].contains("outputfolder")
                                    ? it.value()["raw"]["outputfolder"]
                                    : Json(get<std::string>(it.value(), "outputfolder", ""));
    return folders;
}

}  // namespace vantorell::farmsim
