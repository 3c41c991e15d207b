#pragma once
// The deadlines of a tractor's requests, kept by one thread.
#include "tractor/TractorCommand.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vantorell {

// One thread for the deadlines of every request of a tractor: a request no
// reply completed in time completes with no answer.
class RequestDeadlines {
public:
    RequestDeadlines() = default;
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines &) = delete;
    RequestDeadlines &operator=(const RequestDeadlines &) = delete;

    void add(const std::shared_ptr<TractorCommand> &command);
    // Completes every request still waiting ("the agent is stopping") and
    // ends the thread.
    void stop();

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<double, std::weak_ptr<TractorCommand>> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantorell
