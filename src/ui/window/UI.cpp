/*
 * Keeps the agent's window and tray icon, and turns job events into desktop messages. showWindow
 * raises the window there is or builds one; closing it clears window_, so the next call builds
 * afresh. showSystrayIcon also starts the job watch, whose pushed lists, timed requests and
 * left-out uploads end in tell. tell remembers the last job told, and a click on the tray message
 * takes it to showJob.
 */
#include "ui/window/UI.h"

#include "common/Vantorell.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "tractor/TractorInterface.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/submit/JobSubmitTab.h"
#include "ui/kit/Desktop.h"
#include "ui/window/SystrayIcon.h"
#include "ui/kit/Kit.h"
#include "ui/window/Window.h"

#include <QApplication>

namespace vantorell {

UI::UI(AgentParts parts) : parts_(parts) {}

UI::~UI() {
    // The callbacks of the timers and of watch_ use the members below, so they end first. Both
    // QPointers read null once Qt has deleted their object, and deleting null does nothing.
    jobWatch_.reset();
    watch_.reset();
    trayLook_.reset();
    delete systrayIcon_.data();
    delete window_.data();
}

QMainWindow *UI::window() const { return window_.data(); }
QSystemTrayIcon *UI::systrayIcon() const { return systrayIcon_.data(); }
Window *UI::mainWindow() const { return window_.data(); }

void UI::showWindow(bool minimized) {
    // A window that is already there ignores minimized: it is restored if need be and brought
    // forward.
    if (window_) {
        if (window_->isMinimized()) window_->showNormal();
        window_->raise();
        window_->activateWindow();
        return;
    }
    auto *w = new Window(parts_, minimized);
    window_ = w;
    w->closingLeavesNoWayBack = [this] { return !systrayIcon_ && !hasDock(); };
    QObject::connect(w, &Window::onClosed, [this, w] {
        // The closed window is deleted a little later (WA_DeleteOnClose), so the pointer is
        // cleared now; otherwise a showWindow in between would raise a window on its way out.
        if (window_ == w) window_ = nullptr;
    });
}

void UI::watchJobs() {
    if (watch_) return;
    watch_ = std::make_unique<QObject>();
    const auto take = [this](const std::vector<Job> &jobs) {
        jobEvents_.setOwnAgent(parts_.state.agentGuid());
        tell(jobEvents_.jobList(jobs));
    };
    QObject::connect(&parts_.farm, &TractorInterface::on_pushed_job_list, watch_.get(),
                     [take](const JobListAnswer &list) {
                         underGuard([&] {
                             if (list) take(list->jobs);
                         });
                     });
    QObject::connect(&parts_.farm, &TractorInterface::on_upload_left_out, watch_.get(),
                     [this](const QString &job, const LeftOutFiles &files) {
                         underGuard([&] { tell(jobEvents_.uploadLeftOut(job.toStdString(), files.size())); });
                     });
    QObject::connect(&parts_.state, &AgentState::on_cancelled_here, watch_.get(),
                     [this](const std::vector<std::string> &jobs) { jobEvents_.cancelledHere(jobs); });
    const auto ask = [this, take] {
        // Nothing is asked while offline; coming online asks at once through onIsOnlineChanged.
        if (!parts_.state.isOnline()) return;
        parts_.farm.send(parts_.farm.job_list_request(), watch_.get(), [take](FarmResult<JobListResult> reply) {
            if (reply) take(reply.value().jobs);
        });
    };
    // The first answer is where things stand now: asked for at once.
    QObject::connect(&parts_.state, &AgentState::onIsOnlineChanged, watch_.get(), [ask] { underGuard(ask); });
    jobWatch_ = parts_.clock->timer([ask] { underGuard(ask); }, true);
    jobWatch_->start(jobWatchInterval);
    ask();
}

void UI::tell(const std::vector<JobEvent> &events) {
    if (events.empty()) return;
    const bool on = readOr([] { return iniSettings().desktopNotifications(); }, true);
    for (const JobEvent &e : events) {
        logf("{}: {}", e.title, e.text);
        // With messages turned off the events are still logged, but toldJob_ keeps its value.
        if (!on) continue;
        // One message at a time on the desktop: the newest is the one clicked.
        toldJob_ = e.job;
        if (told) told(e);
        if (systrayIcon_)
            systrayIcon_->showMessage(
                QString::fromStdString(e.title), QString::fromStdString(e.text),
                e.kind == JobEvent::Kind::Delivered ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning, 10000);
    }
}

void UI::showJob(const std::string &job) {
    showWindow();
    if (!window_) return;
    window_->showJobStatus();
    window_->statusTab().tryToSelect({job});
}

void UI::showSystrayIcon(QApplication &app) {
    watchJobs();
    // Returns when the icon is there or a look for a tray is already running, so a repeated call
    // adds no second icon.
    if (systrayIcon_ || (trayLook_ && trayLook_->isActive())) return;
    const auto available = [this] {
        return trayAvailable ? trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    };
    // Without a Dock the tray icon is the only way back to a closed window,
    // so every desktop that has a tray gets one, whenever the tray comes.
    const auto addIcon = [this, &app] {
        auto *icon = new SystrayIcon(parts_.farm, parts_.state, parts_.kit.images, &app);
        systrayIcon_ = icon;
        // A click opens the window; the right button opens the menu instead.
        QObject::connect(icon, &QSystemTrayIcon::activated, icon, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Context) return;
            underGuard([this] { showWindow(); });
        });
        QObject::connect(icon, &SystrayIcon::showWindowWanted, icon, [this] { underGuard([this] { showWindow(); }); });
        QObject::connect(icon, &QSystemTrayIcon::messageClicked, icon, [this] {
            underGuard([this] {
                if (!toldJob_.empty()) showJob(toldJob_);
            });
        });
    };
    if (available()) return addIcon();
    log("No system tray on this desktop yet; the tray icon shows when one starts");
    trayLook_ = parts_.clock->timer(
        [this, available, addIcon] {
            underGuard([&] {
                if (!available()) return;
                log("A system tray started; the tray icon shows in it");
                // Stopped, not reset: this runs inside the timer's own callback, which a reset
                // would destroy.
                trayLook_->stop();
                addIcon();
            });
        },
        true);
    trayLook_->start(trayLookInterval);
}

void UI::reset_to_plugin_job(const PluginJob &job) {
    // Refused before the window is touched, so a headless job neither opens nor changes it.
    if (job.headless) throw VantorellError("A headless plug-in job was sent to the window");
    if (!window_) {
        showWindow(false);
    } else {
        if (window_->isMinimized()) window_->showNormal();
        if (!window_->isActiveWindow()) {
            if (platform::current().isPc()) {
                const Qt::WindowFlags flags = window_->windowFlags();
                // Setting the stay-on-top flag and taking it back lifts the window above the
                // others. Qt hides a window when its flags change, hence the show after both
                // steps.
                window_->setWindowFlags(flags | Qt::WindowStaysOnTopHint);
                window_->show();
                window_->setWindowFlags(flags);
                window_->show();
                window_->activateWindow();
            } else {
                window_->raise();
                window_->activateWindow();
            }
        }
    }
    window_->showJobSubmit();
    window_->submitTab().reset_to_plugin_job(job);
}

bool UI::isWindowVisible() const { return window_ && window_->isVisible(); }
bool UI::is_window_minimized() const { return window_ && window_->isMinimized(); }

void UI::close() {
    if (window_) {
        // Set before close(): agreeToClose then skips its question, whose answer could keep the
        // window open during a quit.
        window_->closingForQuit = true;
        window_->close();
    }
    trayLook_.reset();
    jobWatch_.reset();
    watch_.reset();
    if (systrayIcon_) {
        systrayIcon_->hide();
        // Deleted from the event loop, as the quit may come from this icon's own menu; the pointer
        // is cleared at once.
        systrayIcon_->deleteLater();
        systrayIcon_ = nullptr;
    }
}

}  // namespace vantorell
