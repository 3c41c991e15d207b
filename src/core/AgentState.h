#pragma once
// Agent-wide state: platform facts, the account identifier in both forms, the
// online state, values learned from the farm, the keep-awake state, and the
// signals through which the rest of the agent learns of changes.
#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorell {

class JobQueue;

class AgentState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOnline READ isOnline WRITE setIsOnline NOTIFY onIsOnlineChanged)
    Q_PROPERTY(bool preventing_os_sleep READ preventing_os_sleep WRITE set_preventing_os_sleep NOTIFY
                   on_preventing_os_sleep_changed)

public:
    explicit AgentState(QObject *parent = nullptr);

    // Fixed at creation.
    const bool isMac;
    const bool isPc;
    const std::string platform_name;    // "PC" or "Mac"
    const std::string appFullFileName;  // "Vantorell Agent.exe" / "Vantorell Agent.app"

    // Plain fields, GUI thread only.
    std::string pricingCaveat;
    std::set<std::string> badEmailAddresses;  // lower-cased, trimmed
    double latest_known_tos_version = 0.0;
    bool is_okay_to_quit_for_sleep = true;

    // Written by the tractor thread; the signal reaches GUI receivers queued.
    bool isOnline() const { return isOnline_.load(); }
    void setIsOnline(bool value);

    // The stored account identifier ("AgentGUID"). Setting it also sets
    // `agentGuid`; absent removes it from the settings file.
    std::optional<std::string> bareAgentGuid() const;
    void setBareAgentGuid(const std::optional<std::string> &guid);
    // The wire form: bare identifier, "-", the stored host name. Empty until set.
    std::string agentGuid() const;

    const std::vector<std::string> &latest_farm_render_app_full_names() const { return farmRenderApps_; }
    void set_latest_farm_render_app_full_names(const std::vector<std::string> &names);
    // True when the farm has not told its list yet, or when either encoded
    // form of the name (blanks removed; blanks and dots removed; lower case) is in it.
    bool is_render_app_supported(const std::string &full_name) const;

    bool preventing_os_sleep() const { return preventingOsSleep_; }
    // Holds or releases the keep-awake through the platform; a refusal is
    // logged and changes nothing.
    void set_preventing_os_sleep(bool value);

    // At process end: lets go of a keep-awake hold.
    void close();

signals:
    void onIsOnlineChanged();
    void on_farm_render_app_full_names_changed();
    void on_preventing_os_sleep_changed();
    void onQuitClicked();
    void on_allow_os_sleep_during_job_activity_changed();
    void on_any_os_sleep_related_job_change();
    // The user cancelled these jobs from this agent (window or command line).
    void on_cancelled_here(const std::vector<std::string> &jobs);

private:
    std::atomic<bool> isOnline_{false};
    mutable std::mutex guidMutex_;
    std::string agentGuid_;
    std::vector<std::string> farmRenderApps_;
    bool preventingOsSleep_ = false;
};

// The process-wide instance, made on first use (on the GUI thread).
AgentState &Globals();

}  // namespace vantorell
