#include "FarmState.h"

#include "common/PowerLevels.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vantorell::farmsim {

bool safeJobName(const std::string &name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

std::optional<std::string> wireToRelative(const std::string &wire) {
    if (wire.empty() || wire.size() > 4096) return std::nullopt;
    if (wire[0] == '\\' || wire[0] == '/') return std::nullopt;
    if (wire.size() >= 2 && wire[1] == ':') return std::nullopt;  // drive letter
    std::string rel;
    std::string part;
    auto flush = [&]() -> bool {
        if (part.empty() || part == "." || part == "..") return false;
        if (!rel.empty()) rel += '/';
        rel += part;
        part.clear();
        return true;
    };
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

std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFileAtomically(const std::string &path, const std::string &bytes) {
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) ||
        !f.commit())
        throw std::runtime_error("could not write " + path);
}

FarmState::FarmState(std::string dir) : dir_(std::move(dir)) {
    QDir().mkpath(QString::fromStdString(dir_ + "/jobs"));
    load();
}

void FarmState::load() {
    const std::string text = readWholeFile(dir_ + "/state.json");
    if (text.empty()) return;
    const Json state = Json::parse(text, nullptr, false);
    if (!state.is_object()) return;
    if (state.contains("jobs") && state["jobs"].is_object()) jobs_ = state["jobs"];
    if (state.contains("nextJobNumber") && state["nextJobNumber"].is_number_integer())
        nextJobNumber_ = state["nextJobNumber"].get<long long>();
    if (state.contains("termsVersion") && state["termsVersion"].is_string())
        termsVersion_ = state["termsVersion"].get<std::string>();
}

void FarmState::saveLocked() const {
    Json state = {{"nextJobNumber", nextJobNumber_}, {"termsVersion", termsVersion_}, {"jobs", jobs_}};
    writeFileAtomically(dir_ + "/state.json", state.dump(1));
}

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

std::vector<long long> FarmState::newJobNumbers(int count) {
    std::lock_guard lock(mutex_);
    std::vector<long long> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back(nextJobNumber_++);
    saveLocked();
    return numbers;
}

bool FarmState::registerJob(const Json &record, const std::string &account) {
    if (!record.is_object() || !record.contains("jobname") || !record["jobname"].is_string()) return false;
    const std::string name = record["jobname"].get<std::string>();
    if (!safeJobName(name)) return false;
    Json job = record;
    job.erase("filelist");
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
        try {
            const long long n = std::stoll(name.substr(3));
            if (n >= nextJobNumber_) nextJobNumber_ = n + 1;
        } catch (...) {
        }
    }
    jobs_[name] = job;
    QDir().mkpath(QString::fromStdString(corralFolder(name)));
    saveLocked();
    return true;
}

bool FarmState::hasJob(const std::string &name) const {
    std::lock_guard lock(mutex_);
    return jobs_.contains(name);
}

std::optional<Json> FarmState::job(const std::string &name) const {
    std::lock_guard lock(mutex_);
    if (!jobs_.contains(name)) return std::nullopt;
    return jobs_[name];
}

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

std::string FarmState::corralFolder(const std::string &job) const { return dir_ + "/jobs/" + job + "/corral"; }
std::string FarmState::outputFolder(const std::string &job) const { return dir_ + "/jobs/" + job + "/output"; }

namespace {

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

bool wantsGiPass(const Json &record) {
    if (!record.contains("gipass")) return false;
    const Json &g = record["gipass"];
    if (g.is_null()) return false;
    if (g.is_boolean()) return g.get<bool>();
    if (g.is_number()) return g.get<double>() != 0;
    if (g.is_string()) return !g.get<std::string>().empty() && g.get<std::string>() != "0";
    return !g.empty();
}

bool finishedState(const std::string &state) { return state == "downloaded" || state == "cancelled"; }

}  // namespace

Json FarmState::jobRow(const Json &record) {
    Json power = "";
    if (record.contains("power") && record["power"].is_number())
        power = find_powerlevel_by_power(record["power"].get<double>()).snpri;
    Json budget = "";
    if (record.contains("budget") && (record["budget"].is_string() || record["budget"].is_number()))
        budget = record["budget"];
    return Json::array({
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
}

Json FarmState::jobList(const std::string &account, double includeFinishedWithinSeconds) const {
    std::lock_guard lock(mutex_);
    const long long now = std::time(nullptr);
    Json rows = Json::array();
    int rendering = 0;
    double low = 0, high = 0;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        const Json &record = it.value();
        const std::string state = get<std::string>(record, "clientstate", "");
        if (state == "rendering" && record.contains("power") && record["power"].is_number()) {
            const double p = record["power"].get<double>();
            low = rendering ? std::min(low, p) : p;
            high = rendering ? std::max(high, p) : p;
            ++rendering;
        }
        if (record.value("account", "") != account) continue;
        if (finishedState(state) && now - get<long long>(record, "finishedtime", now) > includeFinishedWithinSeconds)
            continue;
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
    return Json{{"farmload", std::min(100, rendering * 10)}, {"runninglow", low},  {"runninghigh", high},
                {"gpuload", 0},                               {"gpupowerlow", 0},  {"gpupowerhigh", 0},
                {"joblist", rows}};
}

Json FarmState::outputFolders(const std::string &account) const {
    std::lock_guard lock(mutex_);
    Json folders = Json::object();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
        if (it.value().value("account", "") == account)
            folders[it.key()] = get<std::string>(it.value(), "outputfolder", "");
    return folders;
}

}  // namespace vantorell::farmsim
