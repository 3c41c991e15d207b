/*
 * Builds the control socket's path from the runtime folder or, failing that, the user id.
 */
#include "common/ControlProtocol.h"

namespace vantorell::control {

std::string socketFolder(const std::optional<std::string> &runtimeDir, unsigned uid) {
    if (runtimeDir && !runtimeDir->empty() && (*runtimeDir)[0] == '/') {
        std::string folder = *runtimeDir;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // "/run/user/1000//" gives "/run/user/1000/Vantorell"; a bare "/" becomes empty to avoid a
        // double slash.
        return (folder == "/" ? "" : folder) + "/Vantorell";
    }
    return "/tmp/Vantorell-" + std::to_string(uid);
}

std::string socketPath(const std::optional<std::string> &runtimeDir, unsigned uid) {
    return socketFolder(runtimeDir, uid) + "/" + SocketName;
}

}  // namespace vantorell::control
