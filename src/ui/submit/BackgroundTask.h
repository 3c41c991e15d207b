#pragma once
// Work the window must not wait for (the farm's answers, reading a scene) on
// a thread of its own, with the result handed back on the GUI thread.
#include "core/WorkQueue.h"
#include "ui/kit/Kit.h"

#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace vantorell {

// Runs `work` on a new thread and calls `then` on the GUI thread with its
// result, or with none and the failure, unless `context` is gone by then.
template <typename T>
void runInBackground(QObject *context, std::function<T()> work,
                     std::function<void(std::optional<T>, std::exception_ptr)> then) {
    QPointer<QObject> guard(context);
    std::thread([guard, work = std::move(work), then = std::move(then)]() mutable {
        auto result = std::make_shared<std::optional<T>>();
        std::exception_ptr failure;
        try {
            *result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        postToMainThread([guard, then = std::move(then), result, failure]() mutable {
            if (!guard) return;
            underGuard([&] { then(std::move(*result), failure); });
        });
    }).detach();
}

}  // namespace vantorell
