#include "app/App.h"

#include "core/AgentState.h"
#include "ui/kit/Images.h"
#include "ui/kit/Kit.h"
#include "ui/kit/Theme.h"

namespace vantorell {

App::App(int &argc, char **argv, EventHandler handler, FailureHandler onRuntimeFailure)
    : QApplication(argc, argv), handler_(std::move(handler)), onRuntimeFailure_(std::move(onRuntimeFailure)) {
    setQuitOnLastWindowClosed(false);
    // Before any window: Qt's own dialogs, menus and tooltips take the kit's dark look.
    applyKitTheme(*this);
}

void App::updateWindowIcon(const Images &pictures, bool online) {
    setWindowIcon(online ? pictures.iconOnline : pictures.iconOffline);
}

bool App::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Without a failure handler the exception is dropped; either way the event reports as
        // unhandled.
        if (onRuntimeFailure_) onRuntimeFailure_(std::current_exception());
        return false;
    }
}

bool App::event(QEvent *event) {
    bool consumed = false;
    // An empty handler, or one returning false, leaves the event to QApplication.
    underGuard([&] { consumed = handler_ && handler_(event); });
    return consumed || QApplication::event(event);
}

}  // namespace vantorell
