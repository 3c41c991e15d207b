#pragma once
// Time as the agent's parts see it. The program runs on the system's clock;
// a test hands a part a clock it moves by hand, so an interval, a back-off or
// a time-out passes without anyone waiting for it.
#include <QDateTime>

#include <functional>
#include <memory>

namespace vantorell {

// A timer a clock made. It calls back on the thread that made it, once per
// start (or, repeating, every interval) until stopped or destroyed.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    // Starts it again from now when it runs.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // The interval of the last start.
    virtual int interval() const = 0;
    // Milliseconds until it fires; -1 when stopped.
    virtual int remainingTime() const = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // The wall clock, for stamps and ages.
    virtual QDateTime now() const = 0;
    virtual std::unique_ptr<ClockTimer> timer(std::function<void()> fired, bool repeating = false) = 0;
};

// The system's time and Qt's timers.
class SystemClock : public Clock {
public:
    QDateTime now() const override;
    std::unique_ptr<ClockTimer> timer(std::function<void()> fired, bool repeating = false) override;
};

}  // namespace vantorell
