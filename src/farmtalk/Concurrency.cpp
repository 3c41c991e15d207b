/*
 * Holds messages in a list sorted by due time, so its front decides both how long to wait and what
 * is ready. An Appointment keeps the handle of its latest entry; collecting ready messages does
 * not clear that handle.
 */
#include "farmtalk/Concurrency.h"

#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <time.h>

namespace vantorell {

// The random identity lets remove() recognise handles of another scheduler.
Scheduler::Scheduler(ClockFunction clock) : clock_(std::move(clock)), identity_(random_bytes(16)) {
    if (!clock_) clock_ = monotonic;
    timespec res{};
    ::clock_getres(CLOCK_MONOTONIC, &res);
    precision_ = double(res.tv_sec) + double(res.tv_nsec) / 1e9;
    if (precision_ <= 0) precision_ = 0.005;
}

SchedulerHandle Scheduler::add(Message message, double delay) {
    const double due = clock_() + delay;
    const long long index = nextIndex_++;
    // After every entry due at the same moment or earlier: equal times keep the order of adding.
    auto it = entries_.end();
    while (it != entries_.begin() && std::prev(it)->due > due) --it;
    entries_.insert(it, Entry{due, index, std::move(message)});
    return SchedulerHandle{identity_, index};
}

// An entry already collected is simply not found, so cancelling a fired appointment does nothing
// here.
void Scheduler::remove(const SchedulerHandle &handle) {
    if (handle.scheduler != identity_) throw std::logic_error("Scheduler handle of another scheduler");
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->index == handle.index) {
            entries_.erase(it);
            return;
        }
    }
}

double Scheduler::suggested_timeout(double defaultTimeout) const {
    if (entries_.empty()) return defaultTimeout;
    // An overdue entry gives 0, not a negative wait.
    return std::max(0.0, entries_.front().due - clock_());
}

std::vector<Message> Scheduler::get_ready_messages() {
    std::vector<Message> ready;
    const double now = clock_();
    // Half a clock step early counts as due: with a step of 0.001, an entry due at 10.0004 is
    // ready at 10.0.
    while (!entries_.empty() && entries_.front().due - precision_ / 2 <= now) {
        ready.push_back(std::move(entries_.front().message));
        entries_.pop_front();
    }
    return ready;
}

void Appointment::cancel() {
    if (handle_) scheduler_.remove(*handle_);
    handle_.reset();
}

void Appointment::schedule(bool override_, std::optional<double> delay) {
    if (!override_ && is_scheduled()) return;
    // Cancelling first leaves at most one pending entry per appointment.
    cancel();
    handle_ = scheduler_.add(message_, delay.value_or(defaultDelay_));
}

}  // namespace vantorell
