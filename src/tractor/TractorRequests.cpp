// The GUI's requests to the farm, blocking and threaded, and the farm's job list.
#include "common/FrameList.h"
#include "common/Vantorell.h"
#include "tractor/Tractor.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vantorell {

using json = nlohmann::ordered_json;

namespace {

std::string field(const Message &m, size_t i) {
    if (i >= m.size()) throw TractorReplyError(fmt::format("Reply has no field {}: {}", i, debugFields(m)));
    return m[i].str();
}

json parseJson(const std::string &text) {
    try {
        return json::parse(text);
    } catch (const std::exception &e) {
        throw TractorReplyError(std::string("Reply is not JSON: ") + e.what());
    }
}

const json &key(const json &doc, const char *name) {
    if (!doc.is_object() || !doc.contains(name)) throw TractorReplyError(fmt::format("Reply lacks \"{}\"", name));
    return doc.at(name);
}

template <typename T>
T as(const json &value, const char *name) {
    try {
        return value.get<T>();
    } catch (const std::exception &e) {
        throw TractorReplyError(fmt::format("Reply value \"{}\" has the wrong type: {}", name, e.what()));
    }
}

std::optional<double> optionalNumber(const json &doc, const char *name) {
    const json &v = key(doc, name);
    if (v.is_null()) return std::nullopt;
    return as<double>(v, name);
}

ProcessorLoadSummary summary(const json &doc, const char *load, const char *low, const char *high) {
    ProcessorLoadSummary s;
    s.load = as<double>(key(doc, load), load);
    s.lowPower = optionalNumber(doc, low);
    s.highPower = optionalNumber(doc, high);
    return s;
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

PowerLevelTable power_levels_from_json(const json &list) {
    if (!list.is_array()) throw TractorReplyError("Power levels are not a list");
    PowerLevelTable table;
    for (const auto &level : list) {
        const json &rates = key(level, "rates");
        std::array<double, 7> r{};
        if (!rates.is_array() || rates.size() > r.size()) throw TractorReplyError("Power level rates are not a list of 7");
        for (size_t i = 0; i < rates.size(); ++i) r[i] = as<double>(rates[i], "rates");
        table.push_back(PowerLevel::make(as<double>(key(level, "power"), "power"), r, as<int>(key(level, "snpri"), "snpri")));
    }
    return table;
}

json prepare_running_powers(const json &list) {
    if (!list.is_array()) throw TractorReplyError("Running powers are not a list");
    const auto table = powerLevels();
    std::vector<json> entries;
    for (json entry : list) {
        entry["powerindex"] = find_powerlevelindex_by_power(*table, as<double>(key(entry, "power"), "power"));
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const json &a, const json &b) {
        return a["powerindex"].get<int>() % 2 < b["powerindex"].get<int>() % 2;
    });
    return json(entries);
}

JobListResult parse_joblist(const json &document) {
    static const char *const names[24] = {"jobname",  "starttime", "renderapp",  "framecount",  "power",    "output",
                                          "estimate", "clientstate", "progress", "scenefile",   "sentmail", "budget",
                                          "agentguid", "cost",     "rateindex",  "autopower",   "subscene", "etc",
                                          "destination", "outputfolder", "hold", "processor",   "exception", "renderorder"};
    JobListResult result;
    result.cpu = summary(document, "farmload", "runninglow", "runninghigh");
    result.gpu = summary(document, "gpuload", "gpupowerlow", "gpupowerhigh");
    const json &rows = key(document, "joblist");
    if (!rows.is_array()) throw TractorReplyError("Job list is not a list");
    const auto table = powerLevels();
    std::vector<json> maps;
    for (const auto &row : rows) {
        if (!row.is_array()) throw TractorReplyError("Job row is not a list");
        json map = json::object();
        for (size_t i = 0; i < 24; ++i) {
            const json value = i < row.size() ? row[i] : json();
            switch (i) {
            case 4: {  // the level's "snpri"
                const bool empty = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                                   (value.is_number() && value.get<double>() == 0);
                if (empty) break;
                int snpri = 0;
                try {
                    snpri = value.is_string() ? std::stoi(value.get<std::string>()) : as<int>(value, "power");
                } catch (const std::exception &) {
                    break;  // a priority that cannot be read leaves the power unknown
                }
                map["power"] = find_powerlevel_by_snpri(*table, snpri).power;
                break;
            }
            case 5: {  // the frames delivered
                const std::string frames = value.is_string() ? value.get<std::string>() : std::string();
                // Counts what can be read; a faulty text never fails the whole list.
                map["output"] = frames.empty() ? 0LL : (long long)losar_to_set_checked(frames).frames.size();
                break;
            }
            case 16:
                map["subscene"] = value.is_string() ? value : json("");
                break;
            default:
                if (!value.is_null()) map[names[i]] = value;
            }
        }
        maps.push_back(std::move(map));
    }
    // Fold GI pre-passes into their main jobs.
    const auto nameOf = [](const json &m) { return m.value("jobname", std::string()); };
    const auto isGI = [&](const json &m) {
        const std::string n = nameOf(m);
        return n.size() >= 2 && n.compare(n.size() - 2, 2, "GI") == 0;
    };
    for (const auto &gi : maps) {
        if (!isGI(gi)) continue;
        const std::string mainName = nameOf(gi).substr(0, nameOf(gi).size() - 2);
        for (auto &main : maps) {
            if (nameOf(main) != mainName) continue;
            const std::string state = gi.value("clientstate", std::string());
            main["clientstate"] = state == "rendering" ? std::string("GI pass") : state;
            for (const char *k : {"progress", "cost", "rateindex", "sentmail"}) {
                if (gi.contains(k)) main[k] = gi[k];
            }
            break;
        }
    }
    for (const auto &m : maps)
        if (!isGI(m)) result.jobs.push_back(Job::from_map(m));
    return result;
}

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
    const json doc = parseJson(field(*reply, 1));
    JobPreregistration r;
    r.power_levels = power_levels_from_json(key(doc, "powerlevels"));
    r.pricing_caveat = as<std::string>(key(doc, "pricing caveat"), "pricing caveat");
    r.account_status = account_status_from_text(as<std::string>(key(doc, "checkaccount"), "checkaccount"));
    const json &number = key(doc, "jobnumber");
    r.job_number = "job" + (number.is_string() ? number.get<std::string>() : number.dump());
    r.tos_ver = key(doc, "tosver").is_string() ? key(doc, "tosver").get<std::string>() : key(doc, "tosver").dump();
    r.render_app_full_names = as<std::vector<std::string>>(key(doc, "renderappnamelist"), "renderappnamelist");
    return r;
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
    return parse_joblist(parseJson(field(*reply, 1)));
}

void Tractor::request_current_jobs() {
    _threaded_request([this] {
        const auto r = get_current_jobs();
        if (r)
            emit on_retrieved_current_jobs(r->jobs, r->cpu, r->gpu);
        else
            emit on_retrieved_current_jobs(std::nullopt, std::nullopt, std::nullopt);
    });
}

std::optional<std::pair<ProcessorLoadSummary, ProcessorLoadSummary>> Tractor::get_farm_load() {
    const auto reply = _send_and_await_command({"information2", "farmload"}, request_timeout("UpdateFarmLoadTimeout"));
    if (!reply) return std::nullopt;
    const json doc = parseJson(field(*reply, 1));
    return std::make_pair(summary(doc, "farmload", "runninglow", "runninghigh"),
                          summary(doc, "gpuload", "gpupowerlow", "gpupowerhigh"));
}

void Tractor::request_farm_load() {
    _threaded_request([this] {
        const auto reply = _send_and_await_command({"information2", "runningpowers", "runningpowersgpu"},
                                                   request_timeout("GetFarmLoadTimeout"));
        if (!reply) {
            emit on_retrieved_farm_load(std::nullopt, std::nullopt);
            return;
        }
        const json doc = parseJson(field(*reply, 1));
        emit on_retrieved_farm_load(prepare_running_powers(key(doc, "runningpowers")),
                                    prepare_running_powers(key(doc, "runningpowersgpu")));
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
    const json list = parseJson(field(*reply, 1));
    if (!list.is_array()) throw TractorReplyError("Slice logs are not a list");
    std::vector<SliceLog> out;
    for (const auto &entry : list) {
        SliceLog s;
        s.output = as<std::string>(key(entry, "output"), "output");
        s.frames = as<std::string>(key(entry, "frames"), "frames");
        if (entry.contains("ui_tab_title") && !entry["ui_tab_title"].is_null())
            s.ui_tab_title = as<std::string>(entry["ui_tab_title"], "ui_tab_title");
        out.push_back(std::move(s));
    }
    return out;
}

void Tractor::request_slice_logs(const std::string &name) {
    _threaded_request([this, name] { emit on_retrieved_slice_logs(QString::fromStdString(name), get_slice_logs(name)); });
}

FarmParametersAnswer Tractor::get_farm_parameters() {
    const auto reply = _send_and_await_command({"parameters"}, request_timeout("UpdateFarmSettingsTimeout"));
    if (!reply || reply->empty() || (*reply)[0] != "parametersresult") return std::nullopt;
    return parseJson(field(*reply, 1));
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
    // Whatever can be read is taken; the rest keeps its current value, so one
    // faulty item never holds up the services that wait for this refresh.
    OldFarmParameters p;
    json doc;
    try {
        doc = parseJson(field(*reply, 1));
    } catch (const std::exception &e) {
        logf("Old farm parameters could not be read, keeping the current values: {}", e.what());
        return p;
    }
    const auto take = [&](const char *name, const auto &read) {
        try {
            read(key(doc, name));
        } catch (const std::exception &e) {
            logf("Keeping the current value of old farm parameter \"{}\": {}", name, e.what());
        }
    };
    take("powerlevels", [&](const json &v) { p.power_levels = power_levels_from_json(v); });
    take("pricing caveat", [&](const json &v) { p.pricing_caveat = as<std::string>(v, "pricing caveat"); });
    take("ports", [&](const json &v) {
        if (!v.is_array()) throw TractorReplyError("Ports are not a list");
        std::vector<int> ports;
        for (const json &port : v) {
            // A port written as text is still that port.
            const long long n = port.is_number_integer() ? port.get<long long>()
                                : port.is_string() && !port.get<std::string>().empty() &&
                                        port.get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
                                        port.get<std::string>().size() < 6
                                    ? std::stoll(port.get<std::string>())
                                    : -1;
            if (n < 1 || n > 65535) throw TractorReplyError("Not a port: " + port.dump());
            ports.push_back(int(n));
        }
        p.ports = std::move(ports);
    });
    take("bademails", [&](const json &v) { p.bad_emails = as<std::vector<std::string>>(v, "bademails"); });
    take("addresses", [&](const json &v) { p.addresses = v; });
    take("renderappnamelist",
         [&](const json &v) { p.render_app_full_names = as<std::vector<std::string>>(v, "renderappnamelist"); });
    return p;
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
    const json doc = parseJson((*reply)[1].str());
    return as<std::string>(key(doc, "checkaccount"), "checkaccount");
}

std::map<std::string, AccountStatusValue> Tractor::get_accounts_statuses(const std::vector<std::string> &identifiers) {
    const auto reply = _send_and_await_command(withNames({"checkaccounts"}, identifiers), fixed_timeout(10));
    if (!reply || reply->size() != 2 || (*reply)[0] != "checkaccountsdata") return {};
    const json doc = parseJson((*reply)[1].str());
    if (!doc.is_object()) throw TractorReplyError("Account statuses are not an object");
    std::map<std::string, AccountStatusValue> out;
    for (const auto &[id, status] : doc.items()) out[id] = account_status_from_text(as<std::string>(status, "status"));
    return out;
}

}  // namespace vantorell
