#pragma once
// A clock that moves only when the test moves it. Timers fire inside
// `advance`, in the order they fall due, each seeing `now()` at its own
// moment; a zero interval falls due at the next `advance`, even `advance(0)`.
#include "core/Clock.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testsupport {

class FakeClock : public vantorell::Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 3, 2), QTime(9, 30))) : now_(std::move(start)) {}

    QDateTime now() const override { return now_; }
    std::unique_ptr<vantorell::ClockTimer> timer(std::function<void()> fired, bool repeating = false) override {
        return std::make_unique<Timer>(*this, std::move(fired), repeating);
    }

    // Moves time on by `ms`, firing what falls due on the way.
    void advance(qint64 ms) {
        const qint64 until = elapsed_ + ms;
        while (Timer *t = nextDue(until)) {
            setElapsed(t->due);
            if (t->repeating)
                t->due += std::max(1, t->intervalMs);
            else
                t->running = false;
            t->fired();  // may start, stop or destroy any timer
        }
        setElapsed(until);
    }
    // Moves time on to the next timer and fires it; false when none runs.
    bool advanceToNextTimer() {
        const Timer *next = nextDue(INT64_MAX);
        if (!next) return false;
        advance(next->due - elapsed_);
        return true;
    }
    // Timers running now.
    int running() const {
        return int(std::count_if(timers_.begin(), timers_.end(), [](const Timer *t) { return t->running; }));
    }
    qint64 elapsedMs() const { return elapsed_; }

private:
    // Kept in the clock's list while it lives; the clock reads its fields.
    struct Timer : vantorell::ClockTimer {
        Timer(FakeClock &clock, std::function<void()> fired, bool repeating)
            : owner(clock), fired(std::move(fired)), repeating(repeating) {
            owner.timers_.push_back(this);
        }
        ~Timer() override { owner.timers_.erase(std::find(owner.timers_.begin(), owner.timers_.end(), this)); }
        void start(int ms) override {
            intervalMs = ms;
            due = owner.elapsed_ + std::max(0, ms);
            running = true;
            order = ++owner.starts_;
        }
        void stop() override { running = false; }
        bool isActive() const override { return running; }
        int interval() const override { return intervalMs; }
        int remainingTime() const override { return running ? int(std::max<qint64>(0, due - owner.elapsed_)) : -1; }

        FakeClock &owner;
        std::function<void()> fired;
        bool repeating;
        bool running = false;
        int intervalMs = 0;
        qint64 due = 0;
        std::uint64_t order = 0;  // among timers due at once, the one started first fires first
    };

    // The running timer due first, if it is due by `until`.
    Timer *nextDue(qint64 until) const {
        Timer *best = nullptr;
        for (Timer *t : timers_)
            if (t->running && t->due <= until &&
                (!best || t->due < best->due || (t->due == best->due && t->order < best->order)))
                best = t;
        return best;
    }
    void setElapsed(qint64 at) {
        now_ = now_.addMSecs(at - elapsed_);
        elapsed_ = at;
    }

    QDateTime now_;
    qint64 elapsed_ = 0;
    std::uint64_t starts_ = 0;
    std::vector<Timer *> timers_;
};

}  // namespace testsupport
