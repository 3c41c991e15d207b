// Reading the farm's JSON answers into the agent's records.
#include "tractor/FarmReplies.h"

#include "common/FrameCount.h"
#include "common/FrameList.h"
#include "common/Vantorell.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace vantorell {

using json = nlohmann::ordered_json;

namespace {

// Looks up a field that must be present. A present null is returned like any other value, so
// callers that allow null test for it themselves. The result is a reference into `doc` and lasts
// no longer than `doc` does.
const json &key(const json &doc, const char *name) {
    if (!doc.is_object() || !doc.contains(name)) throw TractorReplyError(fmt::format("Reply lacks \"{}\"", name));
    return doc.at(name);
}

// Converts through the JSON library and rethrows its type error as TractorReplyError carrying the
// field's name, so that callers see one kind of error and know which field caused it. For a
// double, a JSON integer is accepted too: 3 gives 3.0.
template <typename T>
T as(const json &value, const char *name) {
    try {
        return value.get<T>();
    } catch (const std::exception &e) {
        throw TractorReplyError(fmt::format("Reply value \"{}\" has the wrong type: {}", name, e.what()));
    }
}

// An integer as the farm may write it: a JSON integer, a real without a
// fraction, or decimal digits in a text. Anything else, or a value beyond an
// int, is the farm's mistake, never a value cast out of range.
int integerOf(const json &value, const char *name) {
    const auto wrong = [&] {
        return TractorReplyError(fmt::format("Reply value \"{}\" is not an integer: {}", name, value.dump()));
    };
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<unsigned long long>();
            if (v > static_cast<unsigned long long>(std::numeric_limits<int>::max())) throw wrong();
            return int(v);
        }
        const auto v = value.get<long long>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) throw wrong();
        return int(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) || v != std::floor(v))
            throw wrong();
        return int(v);
    }
    if (value.is_string()) {
        const std::string &s = value.get_ref<const std::string &>();
        size_t from = 0, to = s.size();
        while (from < to && s[from] == ' ') ++from;
        while (to > from && s[to - 1] == ' ') --to;
        if (from < to && s[from] == '+') ++from;
        int v = 0;
        const auto [end, ec] = std::from_chars(s.data() + from, s.data() + to, v);
        if (from == to || ec != std::errc() || end != s.data() + to) throw wrong();
        return v;
    }
    throw wrong();
}

// One unreadable element throws for the whole list; no shortened list is returned.
std::vector<int> integersOf(const json &list, const char *name) {
    if (!list.is_array()) throw TractorReplyError(fmt::format("Reply value \"{}\" is not a list", name));
    std::vector<int> out;
    for (const auto &v : list) out.push_back(integerOf(v, name));
    return out;
}

// A null means no value, but the field itself must be there: a missing key throws from key().
std::optional<double> optionalNumber(const json &doc, const char *name) {
    const json &v = key(doc, name);
    if (v.is_null()) return std::nullopt;
    return as<double>(v, name);
}

// The load must be a number, while the low and high powers may be null. The key names are passed
// in because the farm uses one set for the CPU and another for the GPU.
ProcessorLoadSummary summary(const json &doc, const char *load, const char *low, const char *high) {
    ProcessorLoadSummary s;
    s.load = as<double>(key(doc, load), load);
    s.lowPower = optionalNumber(doc, low);
    s.highPower = optionalNumber(doc, high);
    return s;
}

}  // namespace

PowerLevelTable power_levels_from_json(const json &list) {
    if (!list.is_array()) throw TractorReplyError("Power levels are not a list");
    PowerLevelTable table;
    for (const auto &level : list) {
        const json &rates = key(level, "rates");
        std::array<double, 7> r{};
        if (!rates.is_array() || rates.size() > r.size())
            throw TractorReplyError("Power level rates are not a list of 7");
        for (size_t i = 0; i < rates.size(); ++i) r[i] = as<double>(rates[i], "rates");
        table.push_back(
            PowerLevel::make(as<double>(key(level, "power"), "power"), r, integerOf(key(level, "snpri"), "snpri")));
    }
    return table;
}

json prepare_running_powers(const json &list) {
    if (!list.is_array()) throw TractorReplyError("Running powers are not a list");
    const auto table = powerLevels();
    std::vector<json> entries;
    // Each entry is copied, so the caller's list stays as it was while "powerindex" is added to
    // the copy.
    for (json entry : list) {
        entry["powerindex"] = find_powerlevelindex_by_power(*table, as<double>(key(entry, "power"), "power"));
        entries.push_back(std::move(entry));
    }
    // The key is the index modulo 2, and the stable sort keeps the farm's order within each half:
    // indices 3, 2, 1, 4 come out as 2, 4, 3, 1.
    std::stable_sort(entries.begin(), entries.end(), [](const json &a, const json &b) {
        return a["powerindex"].get<int>() % 2 < b["powerindex"].get<int>() % 2;
    });
    return json(entries);
}

namespace {

const char *const RowColumns[24] = {
    "jobname",  "starttime", "renderapp",   "framecount",   "power",     "output",    "estimate",  "clientstate",
    "progress", "scenefile", "sentmail",    "budget",       "agentguid", "cost",      "rateindex", "autopower",
    "subscene", "etc",       "destination", "outputfolder", "hold",      "processor", "exception", "renderorder"};

}  // namespace

json job_row_to_map(const json &row, const PowerLevelTable &levels) {
    json map = json::object();
    // Each column once: appended without looking for the key first.
    auto &entries = map.get_ref<json::object_t &>();
    entries.reserve(24);
    const auto put = [&entries](const char *name, json value) { entries.emplace_back(name, std::move(value)); };
    static const json none;
    for (size_t i = 0; i < 24; ++i) {
        const json &value = i < row.size() ? row[i] : none;
        switch (i) {
        case 4: {  // the level's "snpri"
            const bool empty = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                               (value.is_number() && value.get<double>() == 0);
            if (empty) break;
            int snpri = 0;
            try {
                snpri = integerOf(value, "power");
            } catch (const TractorReplyError &) {
                break;  // a priority that cannot be read leaves the power unknown
            }
            put("power", find_powerlevel_by_snpri(levels, snpri).power);
            break;
        }
        case 5: {  // the frames delivered
            const std::string frames = value.is_string() ? value.get<std::string>() : std::string();
            // Only the count is shown, and a farm's "1-900000" is not spelled
            // out to get it; a faulty text counts what can be read and never
            // fails the whole list.
            put("output", frames.empty() ? 0LL : frame_count_checked(frames).count);
            break;
        }
        case 16: put("subscene", value.is_string() ? value : json("")); break;
        case 1:   // starttime
        case 3:   // framecount
        case 14:  // rateindex
        case 15:  // autopower
        case 17:  // etc
        case 20:  // hold
            // Whole seconds and counts: a real number is taken as its whole part.
            if (value.is_number_float() && std::isfinite(value.get<double>()) &&
                std::fabs(value.get<double>()) < 9.0e15)
                put(RowColumns[i], static_cast<long long>(std::trunc(value.get<double>())));
            else if (!value.is_null())
                put(RowColumns[i], value);
            break;
        default:
            if (!value.is_null()) put(RowColumns[i], value);
        }
    }
    return map;
}

std::string job_map_name(const json &map) {
    // A name that is not text (the farm's mistake) names no job here.
    const auto it = map.find("jobname");
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_gi_pass_name(const std::string &name) {
    return name.size() >= 2 && name.compare(name.size() - 2, 2, "GI") == 0;
}

void fold_gi_pass(json &main, const json &gi) {
    const auto state = gi.find("clientstate");
    if (state != gi.end() && state->is_string()) {
        const std::string text = state->get<std::string>();
        main["clientstate"] = text == "rendering" ? std::string("GI pass") : text;
    }
    for (const char *k : {"progress", "cost", "rateindex", "sentmail"}) {
        const auto it = gi.find(k);
        if (it != gi.end()) main[k] = *it;
    }
}

JobListResult parse_joblist(const json &document) {
    JobListResult result;
    std::tie(result.cpu, result.gpu) = farm_load_from_json(document);
    const json &rows = key(document, "joblist");
    if (!rows.is_array()) throw TractorReplyError("Job list is not a list");
    const auto table = powerLevels();
    std::vector<json> maps;
    // A row the record cannot take is left out and named; the rest is shown.
    size_t place = 0;
    for (const auto &row : rows) {
        ++place;
        if (!row.is_array()) {
            result.skipped.emplace_back(fmt::format("row {}", place), "the row is not a list");
            continue;
        }
        maps.push_back(job_row_to_map(row, *table));
    }
    // Fold GI pre-passes into their main jobs.
    for (const auto &gi : maps) {
        const std::string giName = job_map_name(gi);
        if (!is_gi_pass_name(giName)) continue;
        const std::string mainName = giName.substr(0, giName.size() - 2);
        for (auto &main : maps) {
            if (job_map_name(main) != mainName) continue;
            fold_gi_pass(main, gi);
            break;
        }
    }
    result.jobs.reserve(maps.size());
    for (auto &m : maps) {
        if (is_gi_pass_name(job_map_name(m))) continue;
        try {
            result.jobs.push_back(Job::from_map(std::move(m)));
        } catch (const std::exception &e) {
            const std::string name = job_map_name(m);
            result.skipped.emplace_back(name.empty() ? std::string("a row without a name") : name, e.what());
        }
    }
    return result;
}

json parse_reply_json(const std::string &text) {
    try {
        return json::parse(text);
    } catch (const std::exception &e) {
        throw TractorReplyError(std::string("Reply is not JSON: ") + e.what());
    }
}

// Every field is required here: the first one missing or of the wrong type throws, and no partial
// record is returned.
JobPreregistration preregistration_from_json(const json &doc) {
    JobPreregistration r;
    r.power_levels = power_levels_from_json(key(doc, "powerlevels"));
    r.pricing_caveat = as<std::string>(key(doc, "pricing caveat"), "pricing caveat");
    r.account_status = account_status_from_text(as<std::string>(key(doc, "checkaccount"), "checkaccount"));
    const json &number = key(doc, "jobnumber");
    // The number may come as a number or as text, and both 1234 and "1234" give "job1234". dump()
    // on a text would keep its quotes, hence the test; the same holds for "tosver" below.
    r.job_number = "job" + (number.is_string() ? number.get<std::string>() : number.dump());
    r.tos_ver = key(doc, "tosver").is_string() ? key(doc, "tosver").get<std::string>() : key(doc, "tosver").dump();
    r.render_app_full_names = as<std::vector<std::string>>(key(doc, "renderappnamelist"), "renderappnamelist");
    return r;
}

// The first of the pair is read from the "farmload" fields and the second from the "gpuload"
// fields, the same keys that parse_joblist reads.
std::pair<ProcessorLoadSummary, ProcessorLoadSummary> farm_load_from_json(const json &doc) {
    return std::make_pair(summary(doc, "farmload", "runninglow", "runninghigh"),
                          summary(doc, "gpuload", "gpupowerlow", "gpupowerhigh"));
}

OldFarmParameters old_farm_parameters_from_json(const json &doc) {
    // Whatever can be read is taken; the rest keeps its current value, so one
    // faulty item never holds up the services that wait for this refresh.
    OldFarmParameters p;
    // The lookup runs inside the try as well, so a missing key is handled like an unreadable
    // value. Each reader assigns its field after the conversion has succeeded, which leaves a
    // failed field unset.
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
        // A port written as text is still that port.
        std::vector<int> ports = integersOf(v, "ports");
        // The list is checked in a local copy and moved into the record afterwards, so a single
        // port such as 0 or 65536 discards the whole list instead of leaving part of it.
        for (int port : ports)
            if (port < 1 || port > 65535) throw TractorReplyError(fmt::format("Not a port: {}", port));
        p.ports = std::move(ports);
    });
    take("bademails", [&](const json &v) { p.bad_emails = as<std::vector<std::string>>(v, "bademails"); });
    // Taken as raw JSON without a look at its type, so what fails here is a missing key.
    take("addresses", [&](const json &v) { p.addresses = v; });
    take("renderappnamelist",
         [&](const json &v) { p.render_app_full_names = as<std::vector<std::string>>(v, "renderappnamelist"); });
    return p;
}

std::string account_status_from_json(const json &doc) {
    return as<std::string>(key(doc, "checkaccount"), "checkaccount");
}

std::vector<SliceLog> slice_logs_from_json(const json &list) {
    if (!list.is_array()) throw TractorReplyError("Slice logs are not a list");
    std::vector<SliceLog> out;
    for (const auto &entry : list) {
        SliceLog s;
        s.output = as<std::string>(key(entry, "output"), "output");
        s.frames = as<std::string>(key(entry, "frames"), "frames");
        // The title is optional and may be missing or null; "output" and "frames" must be texts,
        // or the whole answer is refused.
        if (entry.contains("ui_tab_title") && !entry["ui_tab_title"].is_null())
            s.ui_tab_title = as<std::string>(entry["ui_tab_title"], "ui_tab_title");
        out.push_back(std::move(s));
    }
    return out;
}

std::map<std::string, AccountStatusValue> accounts_statuses_from_json(const json &doc) {
    // items() also walks a list, giving the positions as keys, so without this test a list would
    // be taken for accounts named "0", "1" and so on.
    if (!doc.is_object()) throw TractorReplyError("Account statuses are not an object");
    std::map<std::string, AccountStatusValue> out;
    for (const auto &[id, status] : doc.items()) out[id] = account_status_from_text(as<std::string>(status, "status"));
    return out;
}

}  // namespace vantorell
