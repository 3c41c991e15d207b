#pragma once
// The games' small persistent store: one JSON object kept in the local
// setting `game_data`, shared by every game ("selected_game", "traffic",
// "mark_and_sweep", ...). Loaded on first use; every `set` writes it back.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vantorell::games {

class GameSettings {
public:
    using Json = nlohmann::json;
    // The stored value, or `fallback` when there is none.
    static Json get(const std::string &name, const Json &fallback = nullptr);
    // Stores the value and writes the whole store to `game_data` at once.
    static void set(const std::string &name, const Json &value);
    // Forgets what was loaded, so the next use reads `game_data` again (tests).
    static void reload();
};

}  // namespace vantorell::games
