#pragma once
// The coordinator of the visible agent: owns the main window (built afresh
// each time it is shown after a close) and the tray icon. The start-up
// controller and the plug-in job path talk to the window only through it.
#include "jobs/plugin_job.h"

#include <QPointer>

class QApplication;
class QMainWindow;
class QSystemTrayIcon;

namespace vantorell {

class UI {
public:
    void showWindow(bool minimized = false);
    // Safe to call more than once; a desktop without a tray gets no icon.
    void showSystrayIcon(QApplication &app);
    void reset_to_plugin_job(const PluginJob &job);
    bool isWindowVisible() const;
    bool is_window_minimized() const;
    void close();
    QMainWindow *window() const { return window_; }
    QSystemTrayIcon *systrayIcon() const { return systrayIcon_; }

private:
    QPointer<QMainWindow> window_;
    QPointer<QSystemTrayIcon> systrayIcon_;
};

UI &ui();

}  // namespace vantorell
