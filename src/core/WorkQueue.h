#pragma once
// A few threads of our own for short work the window hands off (drawing a
// picture, scanning folders, freeing a big list), and the way back to the
// main thread. Both hand-overs go through a plain std::mutex, which
// ThreadSanitizer sees; Qt's pool and event queue lock with futexes it
// cannot see, so every result handed back through them read as a race.
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Work the window must not wait for (the disk, a scene, a big list; never the
// farm, which has its own way) on the shared queue, and its result, or the
// failure it raised, handed to `then` on the main thread unless `context` is
// gone by then.
template <typename T>
void offGuiThread(QObject *context, std::function<T()> work,
                  std::function<void(std::optional<T>, std::exception_ptr)> then) {
    QPointer<QObject> guard(context);
    WorkQueue::shared().run([guard, work = std::move(work), then = std::move(then)]() mutable {
        auto result = std::make_shared<std::optional<T>>();
        std::exception_ptr failure;
        try {
            *result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        postToMainThread([guard, then = std::move(then), result, failure]() mutable {
            if (!guard) return;
            then(std::move(*result), failure);
        });
    });
}

}  // namespace vantorell
