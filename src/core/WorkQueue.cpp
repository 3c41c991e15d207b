#include "core/WorkQueue.h"

#include "common/Vantorell.h"

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <atomic>

namespace vantorell {

WorkQueue::WorkQueue(unsigned threads) {
    threads = std::max(1u, threads);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
}

void WorkQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, with everything run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        ++busy_;
        lock.unlock();
        try {
            task();
        } catch (...) {
            logException(std::current_exception());
        }
        // Whatever the task held goes before it counts as done.
        task = nullptr;
        lock.lock();
        --busy_;
        if (busy_ == 0 && tasks_.empty()) idle_.notify_all();
    }
}

void WorkQueue::run(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkQueue::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0 && tasks_.empty(); });
}

namespace {

std::atomic<bool> waitRegistered{false};

// The running application waits for the shared queue before it goes, as it
// does for Qt's own pool. Qt forgets its end routines once run, so the next
// application registers again.
void waitBeforeTheApplicationEnds() {
    if (!QCoreApplication::instance() || waitRegistered.exchange(true)) return;
    qAddPostRoutine([] {
        WorkQueue::shared().waitIdle();
        waitRegistered = false;
    });
}

}  // namespace

WorkQueue &WorkQueue::shared() {
    static WorkQueue queue(std::max(2u, std::thread::hardware_concurrency()));
    waitBeforeTheApplicationEnds();
    return queue;
}

namespace {

// Lives on the main thread; woken by a queued call Qt builds itself, so no
// object of ours crosses Qt's queue.
class MainThreadInbox : public QObject {
    Q_OBJECT

public:
    void post(std::function<void()> call) {
        bool wasEmpty;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = calls_.empty();
            calls_.push_back(std::move(call));
        }
        if (wasEmpty) QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
    }

    Q_INVOKABLE void drain() {
        std::deque<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            calls.swap(calls_);
        }
        // Each call is destroyed here, on this thread, before the next runs.
        while (!calls.empty()) {
            std::function<void()> call = std::move(calls.front());
            calls.pop_front();
            try {
                call();
            } catch (...) {
                logException(std::current_exception());
            }
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};

// Made while the program loads, so on the main thread and before any worker
// can post; never deleted, so a late post never meets a dead object.
MainThreadInbox *const inbox = new MainThreadInbox;

}  // namespace

void postToMainThread(std::function<void()> call) { inbox->post(std::move(call)); }

}  // namespace vantorell

#include "WorkQueue.moc"
