#include "ui/login/AllGuids.h"

#include "common/Vantorell.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"

#include <nlohmann/json.hpp>

namespace vantorell {

QString AllGuidsList::current() const { return QString::fromStdString(state_.bareAgentGuid().value_or("")); }

void AllGuidsList::load() {
    // A hand-edited or damaged setting must not keep the agent from starting:
    // what cannot be read is logged and left out.
    const nlohmann::json list = nlohmann::json::parse(iniSettings().all_guids(), nullptr, false);
    if (!list.is_array()) {
        logf("Ignoring unreadable saved agent IDs: {}", iniSettings().all_guids());
    } else {
        for (const auto &item : list) {
            if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
                entries.push_back({QString::fromStdString(item[0].get<std::string>()),
                                   QString::fromStdString(item[1].get<std::string>()).left(MaxNameLength)});
            else
                logf("Ignoring unreadable saved agent ID: {}", item.dump());
        }
    }
    if (entries.empty()) entries.push_back({current(), "main"});
}

void AllGuidsList::save() const {
    // Starting from an array makes an empty list "[]" instead of "null", which load would refuse.
    nlohmann::json list = nlohmann::json::array();
    for (const auto &e : entries) list.push_back({e.guid.toStdString(), e.name.toStdString()});
    iniSettings().set_all_guids(list.dump());
}

QString AllGuidsList::current_name() const {
    const QString inUse = current();
    for (const auto &e : entries)
        if (!e.guid.isEmpty() && e.guid == inUse) return e.name.isEmpty() ? e.guid : e.name;
    return {};
}

int AllGuidsList::valid_count() const {
    int n = 0;
    for (const auto &e : entries)
        if (!e.guid.isEmpty()) ++n;
    return n;
}

void AllGuidsList::clear_to_current() {
    entries.clear();
    entries.push_back({current(), "main"});
    save();
}

}  // namespace vantorell
