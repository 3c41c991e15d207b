#pragma once
// The answer to the farm's older settings request, on its own so that the
// requests and replies that carry it need not see the farm settings.
#include "common/PowerLevels.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vantorell {

// An item the farm left out or sent in a form that cannot be read is absent,
// and its current value stays.
struct OldFarmParameters {
    std::optional<PowerLevelTable> power_levels;
    std::optional<std::string> pricing_caveat;
    std::optional<std::vector<int>> ports;
    std::optional<std::vector<std::string>> bad_emails;
    std::optional<nlohmann::ordered_json> addresses;  // the circuit settings object, checked when applied
    std::optional<std::vector<std::string>> render_app_full_names;
};

}  // namespace vantorell
