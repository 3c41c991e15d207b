/*
 * Shows a tray icon whose picture and tooltip follow the online state in Globals(). Both are set
 * on construction and again at each onIsOnlineChanged, until the destructor cuts the stored
 * connection.
 */
#include "ui/systrayIcon.h"

#include "core/Globals.h"
#include "ui/utils.h"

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
