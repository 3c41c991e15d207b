#pragma once
// The games' small persistent store: one JSON object kept in the local
// setting `game_data`, shared by every game ("selected_game", "traffic",
// "mark_and_sweep", ...). Loaded on first use; every `set` writes it back.
// The agent keeps one for the whole run; each game is handed it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vantorell::games {

class GameSettings {
public:
    using Json = nlohmann::json;
    // The stored value, or `fallback` when there is none.
    Json get(const std::string &name, const Json &fallback = nullptr);
    // Stores the value and writes the whole store to `game_data` at once.
    void set(const std::string &name, const Json &value);

private:
    void load();
    bool loaded_ = false;
    Json data_ = Json::object();
};

}  // namespace vantorell::games
