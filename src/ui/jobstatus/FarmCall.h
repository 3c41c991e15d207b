#pragma once
// Runs a blocking farm request off the GUI thread with the wait cursor shown,
// and hands its result back on the GUI thread, unless the widget that asked
// is gone by then. A request that failed (threw) arrives as absent. The
// cursor is restored before `done` runs, so any box it shows has the normal
// pointer.
#include "common/Vantorell.h"
#include "core/WorkQueue.h"
#include "ui/kit/Kit.h"

#include <QApplication>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace vantorell {

template <typename R>
void farmCall(QObject *asker, std::function<R()> work, std::function<void(std::optional<R>)> done,
              bool waitCursor = true) {
    if (waitCursor) QApplication::setOverrideCursor(Qt::WaitCursor);
    QPointer<QObject> alive(asker);
    std::thread([alive, waitCursor, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<std::optional<R>>();
        try {
            *result = work();
        } catch (...) {
            logException(std::current_exception());
        }
        // The asker is checked on its own thread.
        postToMainThread([alive, waitCursor, result, done = std::move(done)]() mutable {
            if (waitCursor) QApplication::restoreOverrideCursor();
            if (!alive) return;
            underGuard([&] { done(std::move(*result)); });
        });
    }).detach();
}

}  // namespace vantorell
