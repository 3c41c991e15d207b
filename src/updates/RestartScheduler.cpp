#include "updates/RestartScheduler.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"

#include <algorithm>
#include <climits>

namespace vantorell {

namespace {

int intervalSetting(const FarmSettings &farm, const char *key) {
    return int(std::clamp<long long>(farm.getInt(key), 0, INT_MAX));
}

}  // namespace

RestartScheduler::RestartScheduler(const FarmSettings &farmSettings, std::shared_ptr<Clock> clock, QObject *parent)
    : QObject(parent),
      farmSettings_(farmSettings),
      clock_(std::move(clock)),
      idleTimer_(clock_->timer([this] { underGuard([this] { onIdleTimeout(); }); })),
      ceilingTimer_(clock_->timer([this] { underGuard([this] { onCeilingTimeout(); }); })) {
    static const int registered = qRegisterMetaType<OptionalSubversion>();
    (void)registered;
}

void RestartScheduler::init() { delay(); }

void RestartScheduler::delay() {
    idle_ = false;
    idleTimer_->start(intervalSetting(farmSettings_, "RestartIdleTimeout"));
}

void RestartScheduler::restart_soon(const OptionalSubversion &subversion) {
    requested_ = true;
    subversion_ = subversion;
    if (idle_) {
        ceilingTimer_->stop();
        emit on_should_restart(subversion_);
        return;
    }
    // A later request does not push the ceiling back.
    if (!ceilingTimer_->isActive()) ceilingTimer_->start(intervalSetting(farmSettings_, "RestartIdleMax"));
}

void RestartScheduler::restart_now(const OptionalSubversion &subversion) {
    subversion_ = subversion;
    ceilingTimer_->stop();
    emit on_should_restart(subversion_);
}

void RestartScheduler::onIdleTimeout() {
    idle_ = true;
    if (!requested_) return;
    // The restart is under way: the ceiling must not ask a second time.
    ceilingTimer_->stop();
    emit on_should_restart(subversion_);
}

void RestartScheduler::onCeilingTimeout() { emit on_should_restart(subversion_); }

}  // namespace vantorell
