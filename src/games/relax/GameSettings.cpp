#include "games/relax/GameSettings.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"

#include <stdexcept>

namespace vantorell::games {

void GameSettings::load() {
    if (loaded_) return;
    loaded_ = true;
    data_ = Json::object();
    const std::optional<std::string> text = iniSettings().game_data();
    if (!text) return;
    try {
        Json parsed = Json::parse(*text);
        if (!parsed.is_object()) throw std::runtime_error("The stored game data is not a JSON object");
        data_ = std::move(parsed);
    } catch (...) {
        logException(std::current_exception());
    }
}

nlohmann::json GameSettings::get(const std::string &name, const nlohmann::json &fallback) {
    load();
    const auto it = data_.find(name);
    return it == data_.end() ? fallback : *it;
}

void GameSettings::set(const std::string &name, const nlohmann::json &value) {
    load();
    data_[name] = value;
    try {
        iniSettings().set_game_data(data_.dump());
    } catch (...) {
        logException(std::current_exception());
    }
}

}  // namespace vantorell::games
