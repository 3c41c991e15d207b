#pragma once
// A few threads of our own for short work the window hands off (drawing a
// picture, scanning folders, freeing a big list), and the way back to the
// main thread. Both hand-overs go through a plain std::mutex, which
// ThreadSanitizer sees; Qt's pool and event queue lock with futexes it
// cannot see, so every result handed back through them read as a race.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorell {

class WorkQueue {
public:
    explicit WorkQueue(unsigned threads);
    // Runs what was queued, then joins the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // The queue the window's work shares: one thread per core. While a Qt
    // application runs, its end waits for the queued work, which may still
    // use Qt.
    static WorkQueue &shared();

    // Runs `task` on one of the threads, in the order queued. A task that
    // throws is logged.
    void run(std::function<void()> task);
    // Returns once nothing is queued or running.
    void waitIdle();

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs `call` on the main thread's event loop, after the calls posted before
// it. From any thread.
void postToMainThread(std::function<void()> call);

}  // namespace vantorell
