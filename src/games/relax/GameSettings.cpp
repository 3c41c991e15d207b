/*
 * Keeps one JSON object in memory for the process and mirrors it to the local settings. Reads and
 * writes both load it first, so a write adds to what was stored instead of replacing it.
 */
#include "games/relax/GameSettings.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"

#include <stdexcept>

namespace vantorell::games {

namespace {

struct Store {
    bool loaded = false;
    nlohmann::json data = nlohmann::json::object();
};

Store &store() {
    static Store s;
    return s;
}

void load() {
    Store &s = store();
    if (s.loaded) return;
    // Set before reading, so text that fails to parse is logged once and the store stays an empty
    // object until reload.
    s.loaded = true;
    s.data = nlohmann::json::object();
    const std::optional<std::string> text = iniSettings().game_data();
    if (!text) return;
    try {
        nlohmann::json parsed = nlohmann::json::parse(*text);
        if (!parsed.is_object()) throw std::runtime_error("The stored game data is not a JSON object");
        s.data = std::move(parsed);
    } catch (...) {
        logException(std::current_exception());
    }
}

}  // namespace

nlohmann::json GameSettings::get(const std::string &name, const nlohmann::json &fallback) {
    load();
    const auto it = store().data.find(name);
    return it == store().data.end() ? fallback : *it;
}

void GameSettings::set(const std::string &name, const nlohmann::json &value) {
    load();
    store().data[name] = value;
    try {
        iniSettings().set_game_data(store().data.dump());
    } catch (...) {
        // A failed save is only logged; the new value stays in memory and later reads return it.
        logException(std::current_exception());
    }
}

void GameSettings::reload() { store() = Store{}; }

}  // namespace vantorell::games
