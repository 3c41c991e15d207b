// The window's worker threads and the way back to the main thread.
#include "core/WorkQueue.h"

#include "logcapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vantorell;

namespace {

// Runs the main thread's events until `done` or ten seconds.
template <typename F>
bool pumpUntil(F done) {
    // Calls posted to the main thread run only while its events are processed, so a test has to
    // pump here and cannot just sleep. Each round handles events for at most about 5 ms before the
    // condition is looked at again.
    QElapsedTimer t;
    t.start();
    while (!done() && !t.hasExpired(10000)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Asked once more, so a condition that came true in the last round still counts after the time
    // has run out.
    return done();
}

}  // namespace

TEST(WorkQueue, RunsEverythingOffTheCallerAndWaitsForWhatIsRunning) {
    WorkQueue queue(2);
    // These locals are declared after the queue and so are destroyed before it. The tasks refer to
    // them, which makes waitIdle() necessary before the test returns.
    std::atomic<int> ran{0};
    std::atomic<bool> onCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i)
        queue.run([&] {
            if (std::this_thread::get_id() == caller) onCaller = true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // work that takes a while, so tasks overlap
            ++ran;
        });
    queue.waitIdle();
    EXPECT_EQ(ran, 200);
    EXPECT_FALSE(onCaller);
    queue.waitIdle();  // idle already: returns at once
}

TEST(WorkQueue, EndingRunsWhatWasQueuedAndFreesItOnTheWorker) {
    // Needs no lock: a single worker writes it, and it is read after the queue's destructor has
    // waited for that worker.
    std::vector<int> order;
    std::atomic<bool> freedOnCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    // Its destructor notes the thread on which a task's captures are freed.
    struct Held {
        Held(std::atomic<bool> *f, std::thread::id c) : flag(f), caller(c) {}
        std::atomic<bool> *flag;
        std::thread::id caller;
        ~Held() {
            if (std::this_thread::get_id() == caller) *flag = true;
        }
    };
    {
        // One worker makes the tasks run in the order they were queued; with two, the order
        // checked below would not be certain.
        WorkQueue queue(1);
        for (int i = 0; i < 5; ++i) {
            auto held = std::make_shared<Held>(&freedOnCaller, caller);
            // Moved, not copied: a reference left in the loop could be the last one and would free
            // the object on the caller.
            queue.run([&order, i, held = std::move(held)] { order.push_back(i); });
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(freedOnCaller) << "a task's captures must go on its worker, not wherever the queue ends";
}

TEST(WorkQueue, AThrowingTaskIsLoggedAndTheQueueGoesOn) {
    testutil::LogCapture log;
    WorkQueue queue(1);
    std::atomic<bool> after{false};
    // An exception that left the worker's thread function would end the whole process, so the
    // queue has to catch it.
    queue.run([] { throw std::runtime_error("scan went wrong"); });
    queue.run([&] { after = true; });
    queue.waitIdle();
    EXPECT_TRUE(after);
    EXPECT_TRUE(log.contains("scan went wrong"));
}

TEST(PostToMainThread, CallsRunAndGoOnTheMainThreadInTheOrderEachThreadPosted) {
    const std::thread::id mainThread = std::this_thread::get_id();
    std::map<int, std::vector<int>> seen;  // main thread only
    std::atomic<int> wrongThread{0};
    struct Result {
        Result(std::atomic<int> *w, std::thread::id m) : wrong(w), main(m) {}
        std::atomic<int> *wrong;
        std::thread::id main;
        ~Result() {
            // Counts a posted call whose captures are freed on the posting thread, even if its
            // body ran on the right one.
            if (std::this_thread::get_id() != main) ++*wrong;
        }
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                auto result = std::make_shared<Result>(&wrongThread, mainThread);
                postToMainThread([&, t, i, result = std::move(result)] {
                    if (std::this_thread::get_id() != mainThread) ++wrongThread;
                    seen[t].push_back(i);
                });
            }
        });
    // The main thread processes no events until the posters have ended, so posting must not wait
    // for the call to run; otherwise this join would hang.
    for (std::thread &p : posters) p.join();
    ASSERT_TRUE(pumpUntil([&] {
        size_t n = 0;
        for (auto &[t, calls] : seen) n += calls.size();
        // Four threads with 250 calls each.
        return n == 1000;
    }));
    EXPECT_EQ(wrongThread, 0);
    for (auto &[t, calls] : seen) {
        ASSERT_EQ(calls.size(), 250u);
        // Order is promised within one posting thread; how the four threads interleave is left
        // open.
        for (int i = 0; i < 250; ++i) ASSERT_EQ(calls[size_t(i)], i) << "thread " << t;
    }
}

TEST(PostToMainThread, AThrowingCallIsLoggedAndTheNextStillRuns) {
    testutil::LogCapture log;
    bool next = false;
    std::thread([&] {
        postToMainThread([] { throw std::runtime_error("late answer went wrong"); });
        // Posted from the same thread after the throwing call, so it can run only if the exception
        // did not stop the delivery.
        postToMainThread([&] { next = true; });
    }).join();
    ASSERT_TRUE(pumpUntil([&] { return next; }));
    EXPECT_TRUE(log.contains("late answer went wrong"));
}
