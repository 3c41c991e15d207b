#pragma once
// Timed internal messages of one conversation: the tractor asks the
// scheduler how long it may wait and collects what has fallen due.
#include "farmtalk/FarmMessage.h"

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

struct SchedulerHandle {
    std::string scheduler;  // identity of the scheduler that made it
    long long index = 0;
};

class Scheduler {
public:
    using ClockFunction = std::function<double()>;
    // The clock defaults to the monotonic clock in seconds; tests give their own.
    explicit Scheduler(ClockFunction clock = {});

    SchedulerHandle add(Message message, double delay);
    // A handle of another scheduler is a programming error (std::logic_error).
    void remove(const SchedulerHandle &handle);
    double suggested_timeout(double defaultTimeout = 0.5) const;
    std::vector<Message> get_ready_messages();
    size_t size() const { return entries_.size(); }
    const std::string &identity() const { return identity_; }

private:
    struct Entry {
        double due;
        long long index;
        Message message;
    };
    ClockFunction clock_;
    std::string identity_;
    std::list<Entry> entries_;
    long long nextIndex_ = 0;
    double precision_;
};

class Appointment {
public:
    Appointment(Scheduler &scheduler, Message message, double defaultDelay)
        : scheduler_(scheduler), message_(std::move(message)), defaultDelay_(defaultDelay) {}

    // A message that has fired leaves the appointment scheduled until it is
    // cancelled or scheduled again.
    bool is_scheduled() const { return handle_.has_value(); }
    void cancel();
    void schedule(bool override_ = true, std::optional<double> delay = std::nullopt);

private:
    Scheduler &scheduler_;
    Message message_;
    double defaultDelay_;
    std::optional<SchedulerHandle> handle_;
};

}  // namespace vantorell
