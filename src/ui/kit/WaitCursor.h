#pragma once
// Shows the busy cursor over the whole application while it is in scope.
// GUI thread only; the work it covers must not block the event loop for long.
#include <QApplication>

namespace vantorell {

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

}  // namespace vantorell
