#pragma once
// The client side of the control socket: `vantorell-farmsim ctl`.
#include <string>
#include <vector>

namespace vantorell::farmsim {

struct CtlAnswer {
    bool ok = false;
    std::string answer;
};

// Sends one control command to the server of that state folder.
CtlAnswer sendControl(const std::string &stateDir, const std::vector<std::string> &args, double timeout = 10);

}  // namespace vantorell::farmsim
