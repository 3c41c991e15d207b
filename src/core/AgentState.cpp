#include "core/AgentState.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"

#include <algorithm>
#include <cctype>

namespace vantorell {

namespace {

bool platformIsMac() { return platform::current().isMac(); }

std::string lowerWithout(const std::string &text, const std::string &drop) {
    std::string out;
    for (char c : text)
        if (drop.find(c) == std::string::npos) out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

AgentState::AgentState(QObject *parent)
    : QObject(parent),
      isMac(platformIsMac()),
      isPc(!isMac),
      platform_name(isMac ? "Mac" : "PC"),
      appFullFileName(isMac ? "Vantorell Agent.app" : "Vantorell Agent.exe") {}

void AgentState::setIsOnline(bool value) {
    if (isOnline_.exchange(value) != value) emit onIsOnlineChanged();
}

std::optional<std::string> AgentState::bareAgentGuid() const { return iniSettings().agentGuid(); }

void AgentState::setBareAgentGuid(const std::optional<std::string> &guid) {
    iniSettings().setAgentGuid(guid);
    std::string wire = guid ? *guid + "-" + iniSettings().hostName().value_or("") : std::string();
    std::lock_guard lock(guidMutex_);
    agentGuid_ = std::move(wire);
}

std::string AgentState::agentGuid() const {
    std::lock_guard lock(guidMutex_);
    return agentGuid_;
}

void AgentState::set_latest_farm_render_app_full_names(const std::vector<std::string> &names) {
    if (names == farmRenderApps_) return;
    farmRenderApps_ = names;
    emit on_farm_render_app_full_names_changed();
}

bool AgentState::is_render_app_supported(const std::string &full_name) const {
    if (farmRenderApps_.empty()) return true;
    const std::string noBlanks = lowerWithout(full_name, " ");
    const std::string noBlanksNoDots = lowerWithout(full_name, " .");
    return std::find(farmRenderApps_.begin(), farmRenderApps_.end(), noBlanks) != farmRenderApps_.end() ||
           std::find(farmRenderApps_.begin(), farmRenderApps_.end(), noBlanksNoDots) != farmRenderApps_.end();
}

void AgentState::set_preventing_os_sleep(bool value) {
    if (value == preventingOsSleep_) return;
    platform::Platform &p = platform::current();
    const bool ok = value ? p.keepAwakeHold() : p.keepAwakeRelease();
    if (!ok) {
        logf("failed to set preventing_os_sleep to {}", value ? "True" : "False");
        return;
    }
    preventingOsSleep_ = value;
    emit on_preventing_os_sleep_changed();
}

void AgentState::close() {
    if (!preventingOsSleep_) return;
    preventingOsSleep_ = false;
    if (!platform::current().keepAwakeRelease()) log("failed to clear preventing_os_sleep on close");
}

AgentState &Globals() {
    static AgentState *globals = new AgentState();  // lives as long as the process; never destroyed after Qt is gone
    return *globals;
}

}  // namespace vantorell
