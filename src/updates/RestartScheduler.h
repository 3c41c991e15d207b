#pragma once
// Decides when the agent restarts into a newer build: a restart that is not
// urgent waits for the user to leave the agent alone for RestartIdleTimeout,
// but never longer than RestartIdleMax after it was first asked for. The
// restart itself is the start-up controller's, on on_should_restart.
#include "core/Clock.h"
#include "updates/Versions.h"

#include <QMetaType>
#include <QObject>
#include <memory>
#include <optional>

namespace vantorell {

class FarmSettings;

using OptionalSubversion = std::optional<Subversion>;

class RestartScheduler : public QObject {
    Q_OBJECT

public:
    explicit RestartScheduler(const FarmSettings &farmSettings,
                              std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                              QObject *parent = nullptr);

    // Once at start-up; the start counts as user activity.
    void init();
    // User activity (the main window's event filter calls it).
    void delay();
    // Restart at the next quiet period, at the latest RestartIdleMax after the first request.
    void restart_soon(const OptionalSubversion &subversion = std::nullopt);
    // Restart now, whatever the user is doing.
    void restart_now(const OptionalSubversion &subversion = std::nullopt);

    bool isIdle() const { return idle_; }
    bool isRestartRequested() const { return requested_; }
    const OptionalSubversion &subversion() const { return subversion_; }
    const ClockTimer &idleTimer() const { return *idleTimer_; }
    const ClockTimer &ceilingTimer() const { return *ceilingTimer_; }

signals:
    // Absent lets the controller choose the build.
    void on_should_restart(vantorell::OptionalSubversion subversion);

private:
    void onIdleTimeout();
    void onCeilingTimeout();

    const FarmSettings &farmSettings_;
    bool idle_ = true;
    bool requested_ = false;
    OptionalSubversion subversion_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<ClockTimer> idleTimer_;
    std::unique_ptr<ClockTimer> ceilingTimer_;
};

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::OptionalSubversion)
