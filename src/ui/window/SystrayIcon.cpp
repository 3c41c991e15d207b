#include "ui/window/SystrayIcon.h"

#include "core/Globals.h"
#include "ui/kit/Kit.h"

namespace vantorell {

SystrayIcon::SystrayIcon(QObject *parent) : QSystemTrayIcon(parent) {
    updateOnlineState();
    onlineConnection_ =
        connect(&Globals(), &G::onIsOnlineChanged, this, [this] { underGuard([&] { updateOnlineState(); }); });
    show();
}

SystrayIcon::~SystrayIcon() {
    try {
        disconnect(onlineConnection_);
    } catch (...) {
    }
}

void SystrayIcon::updateOnlineState() {
    const bool online = Globals().isOnline();
    setIcon(online ? images().iconOnline : images().iconOffline);
    setToolTip(online ? "Vantorell Agent Online" : "Vantorell Agent Offline");
}

}  // namespace vantorell
