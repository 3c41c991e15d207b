// Stand-in main window until the real window lands: a plain window that says
// so, enough for the start-up controller to show, hide and close something.
#include "ui/ui.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QSystemTrayIcon>

namespace vantorell {

UI &ui() {
    static UI instance;
    return instance;
}

void UI::showWindow(bool minimized) {
    // The QPointer turns null once a closed window has deleted itself, and the next call then
    // builds a new one. For a window that still exists the minimized argument is ignored: it is
    // restored if need be and activated.
    if (window_) {
        if (window_->isMinimized()) window_->showNormal();
        window_->activateWindow();
        return;
    }
    auto *w = new QMainWindow;
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setWindowTitle("Vantorell Agent");
    w->setCentralWidget(new QLabel("The main window is not built yet."));
    w->setMinimumSize(1024, 768);
    window_ = w;
    if (minimized) w->showMinimized(); else w->show();
}

void UI::showSystrayIcon(QApplication &app) {
    if (systrayIcon_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    systrayIcon_ = new QSystemTrayIcon(&app);
    QObject::connect(systrayIcon_, &QSystemTrayIcon::activated, [this] { showWindow(); });
    systrayIcon_->show();
}

void UI::reset_to_plugin_job(const PluginJob &) { showWindow(); }

bool UI::isWindowVisible() const { return window_ && window_->isVisible(); }
bool UI::is_window_minimized() const { return window_ && window_->isMinimized(); }

void UI::close() {
    if (window_) window_->close();
    if (systrayIcon_) {
        // Hidden at once because deleteLater() waits for the event loop. Clearing the pointer lets
        // showSystrayIcon() create a new icon without waiting for that deletion.
        systrayIcon_->hide();
        systrayIcon_->deleteLater();
        systrayIcon_ = nullptr;
    }
}

}  // namespace vantorell
