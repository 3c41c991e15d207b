#include "tractor/RequestDeadlines.h"

#include "farmtalk/FarmTalk.h"

#include <fmt/format.h>

#include <chrono>

namespace vantorell {

RequestDeadlines::~RequestDeadlines() { stop(); }

void RequestDeadlines::add(const std::shared_ptr<TractorCommand> &command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            command->complete(FarmError{FarmError::Kind::NoAnswer, "the agent is stopping"});
            return;
        }
        waiting_.emplace(command->deadline, command);
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    wake_.notify_all();
}

void RequestDeadlines::stop() {
    std::multimap<double, std::weak_ptr<TractorCommand>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        left.swap(waiting_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto &entry : left)
        if (auto c = entry.second.lock()) c->complete(FarmError{FarmError::Kind::NoAnswer, "the agent is stopping"});
}

void RequestDeadlines::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const double next = waiting_.begin()->first;
        const double now = monotonic();
        if (next > now) {
            wake_.wait_for(lock, std::chrono::duration<double>(next - now));
            continue;
        }
        std::weak_ptr<TractorCommand> due = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        lock.unlock();
        if (auto c = due.lock())
            c->complete(FarmError{FarmError::Kind::NoAnswer, fmt::format("no answer within {:g} s", c->timeout)});
        lock.lock();
    }
}

}  // namespace vantorell
