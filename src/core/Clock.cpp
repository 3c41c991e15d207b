#include "core/Clock.h"

#include <QTimer>

namespace vantorell {

namespace {

class QtClockTimer : public ClockTimer {
public:
    QtClockTimer(std::function<void()> fired, bool repeating) {
        timer_.setSingleShot(!repeating);
        QObject::connect(&timer_, &QTimer::timeout, [fired = std::move(fired)] { fired(); });
    }
    void start(int ms) override { timer_.start(ms); }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }
    int interval() const override { return timer_.interval(); }
    int remainingTime() const override { return timer_.remainingTime(); }

private:
    QTimer timer_;
};

}  // namespace

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

std::unique_ptr<ClockTimer> SystemClock::timer(std::function<void()> fired, bool repeating) {
    return std::make_unique<QtClockTimer>(std::move(fired), repeating);
}

}  // namespace vantorell
