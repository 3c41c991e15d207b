#pragma once
// The coordinator of the visible agent: owns the main window (built afresh
// each time it is shown after a close) and the tray icon. The start-up
// controller and the plug-in job path talk to the window only through it.
#include "jobs/PluginJob.h"

#include <QPointer>

class QApplication;
class QMainWindow;
class QSystemTrayIcon;

namespace vantorell {

class Window;
class SystrayIcon;

class UI {
public:
    // Brings the window forward, or builds a new one (minimised when asked).
    void showWindow(bool minimized = false);
    // Once; a desktop without a tray gets no icon (and a second call changes nothing).
    void showSystrayIcon(QApplication &app);
    // Opens the submit page on a job from the plug-in; never for a headless job.
    void reset_to_plugin_job(const PluginJob &job);
    bool isWindowVisible() const;
    bool is_window_minimized() const;
    // Closes the window and removes the tray icon.
    void close();
    QMainWindow *window() const;
    QSystemTrayIcon *systrayIcon() const;
    Window *mainWindow() const;

private:
    QPointer<Window> window_;
    QPointer<SystrayIcon> systrayIcon_;
};

UI &ui();

}  // namespace vantorell
