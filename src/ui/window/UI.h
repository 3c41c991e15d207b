#pragma once
// The coordinator of the visible agent: owns the main window (built afresh
// each time it is shown after a close) and the tray icon. The start-up
// controller and the plug-in job path talk to the window only through it.
#include "jobs/JobEvents.h"
#include "jobs/PluginJob.h"
#include "ui/window/AgentParts.h"

#include <QPointer>

#include <functional>
#include <memory>

class QApplication;
class QMainWindow;
class QSystemTrayIcon;

namespace vantorell {

class Window;
class SystrayIcon;

class UI {
public:
    explicit UI(AgentParts parts);
    // Takes the window and the tray icon with it.
    ~UI();
    UI(const UI &) = delete;
    UI &operator=(const UI &) = delete;

    // Brings the window forward, or builds a new one (minimised when asked).
    void showWindow(bool minimized = false);
    // Once (a second call changes nothing). A desktop without a tray gets
    // the icon when its tray starts: a panel may come up after the agent.
    void showSystrayIcon(QApplication &app);
    // How a tray is looked for, and how often while there is none (tests).
    std::function<bool()> trayAvailable;
    int trayLookInterval = 3000;
    // Opens the submit page on a job from the plug-in; never for a headless job.
    void reset_to_plugin_job(const PluginJob &job);
    bool isWindowVisible() const;
    bool is_window_minimized() const;
    // Closes the window and removes the tray icon.
    void close();
    // Jobs that finish, fail or are cancelled, and uploads that leave files
    // out, are told on the desktop through the tray icon (unless the settings
    // turn it off); a click on the message shows the job on the status tab.
    // The farm's job list is asked for at this interval meanwhile (ms).
    int jobWatchInterval = 60000;
    const JobEvents &jobEvents() const { return jobEvents_; }
    // The last event told, and how (tests; the desktop draws the message).
    std::function<void(const JobEvent &)> told;
    // Opens the window on the status tab with the job selected.
    void showJob(const std::string &job);
    QMainWindow *window() const;
    QSystemTrayIcon *systrayIcon() const;
    Window *mainWindow() const;

private:
    const AgentParts parts_;
    QPointer<Window> window_;
    QPointer<SystrayIcon> systrayIcon_;
    std::unique_ptr<ClockTimer> trayLook_;

    void watchJobs();
    void tell(const std::vector<JobEvent> &events);
    JobEvents jobEvents_;
    // Context of the watch's connections and requests.
    std::unique_ptr<QObject> watch_;
    std::unique_ptr<ClockTimer> jobWatch_;
    std::string toldJob_;
};

}  // namespace vantorell
