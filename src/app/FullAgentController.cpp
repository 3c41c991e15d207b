#include "app/FullAgentController.h"

#include "common/Vantorell.h"
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "core/FileUtils.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/ActivationChannel.h"
#include "core/OnlyRunningAgent.h"
#include "app/StartupLogic.h"
#include "farmtalk/FarmTalk.h"
#include "jobs/JobSubmission.h"
#include "jobs/JobQueue.h"
#include "tractor/OutputFileTracker.h"
#include "tractor/TractorReceive.h"
#include "ui/login/AllGuids.h"
#include "ui/kit/Images.h"
#include "ui/login/LoginPopup.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Kit.h"
#include "updates/AgentDownload.h"
#include "updates/News.h"
#include "updates/Notifications.h"
#include "updates/Versions.h"

#include <QDateTime>
#include <QMainWindow>
#include <QSystemTrayIcon>

#include "ui/window/SystrayIcon.h"
#include "ui/window/UI.h"
#include "ui/window/Window.h"
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vantorell {

namespace {

// Set in the environment of the build a start hands over to.
constexpr const char *HandOverMark = "VANTORELL_HANDED_OVER";

// A farm's version number as the log has always shown it: "0.0", "4.12".
std::string versionText(double number) {
    std::string text = fmt::format("{}", number);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

std::string failureText(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

QMessageBox *quitQuestion() {
    return makeMessageBox("Vantorell",
                          "<b>Are you sure you want to quit?</b><p><p>There are still jobs running on the farm. If "
                          "you close the program, downloading of results will stop.<p>",
                          QMessageBox::Question, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel, true)
        .release();
}

}  // namespace

template <typename F>
void FullAgentController::guardedHandler(F &&f) {
    underGuard(std::forward<F>(f));
}

FullAgentController::FullAgentController(int &argc, char **argv)
    : cliParams(CliParams::fromArguments([&] {
          std::vector<std::string> args;
          for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
          return args;
      }())),
      argc_(argc),
      argv_(argv),
      ownProgram_(argc > 0 ? argv[0] : "") {}

FullAgentController::~FullAgentController() = default;

int FullAgentController::run() {
    bool started = false;
    try {
        started = startUp();
    } catch (...) {
        endAfterFailure(1, "initialization", std::current_exception());
    }
    if (!started) return 0;

    if (terminating_) {
        // Asked to end while starting (from inside the login dialog, say).
        closeUiAndShutDown();
    } else {
        hasFinishedInit = true;
        app->exec();
    }
    log("Agent closing");
    context->state.close();
    iniSettings().flush();
    return 0;
}

bool FullAgentController::startUp() {
    // The application object.
    app = std::make_unique<App>(
        argc_, argv_, [this](QEvent *event) { return handleApplicationEvent(event); },
        [this](std::exception_ptr failure) { endAfterFailure(2, "runtime", failure); });
    context = std::make_unique<AgentContext>();
    connect(&context->state, &AgentState::onIsOnlineChanged, app.get(),
            [this] { underGuard([this] { app->updateWindowIcon(context->images, context->state.isOnline()); }); });
    termination_ = std::make_unique<platform::TerminationSignals>();
    connect(termination_.get(), &platform::TerminationSignals::requested, this,
            [this](const QString &name) { guardedHandler([&] { onTerminationRequest(name.toStdString()); }); });

    trace_.mark("application object");
    // Folders, then the log.
    context->versions.isBase = init_folders().isBase;
    setLogDir(folders().log);
    remove_old_logs(30);

    platform::Platform &p = platform::current();

    trace_.mark("folders and log");
    // Windows: flip the run-at-login entry and end.
    if (p.isPc() && cliParams.toggle_run_at_startup) {
        SystemRunAtStartupRegistry registry;
        toggle_run_at_startup(p, registry, folders().baseVersion);
        return false;
    }

    // Installed builds; hand over to a newer one. A packaged build
    // states its own number, which a build published from this program's
    // binary carries instead of the one compiled in.
    if (auto own = own_build_version(folders().program, p)) context->versions.setLocalNumber(own->number);
    discover_subversions(context->versions, folders().versions, p);
    log(running_build_line(p, context->versions.isBase, context->versions.localFullString, folders().program));
    // One hand-over per start: the build handed over to learns it from the
    // environment and runs itself, whatever it finds installed.
    const bool handedOver = qEnvironmentVariableIsSet(HandOverMark);
    qunsetenv(HandOverMark);
    if (auto preferred = start_up_hand_over(context->versions, p.programPath(), handedOver, p)) {
        const std::string path = actual_executable_pathname(*preferred, p);
        logf("Running subversion at \"{}\"", path);
        qputenv(HandOverMark, "1");
        const std::string error = execPath(path);
        qunsetenv(HandOverMark);
        logf("Could not hand over to \"{}\" ({}): this build runs on", path, error);
    }

    trace_.mark("installed builds");
    // Settings and the installation's owner.
    IniSettings &settings = iniSettings();
    settings.open(p.joinPath(folders().ini, "Vantorell Agent.ini"));
    // The window sets tabs, places and sizes as the user goes: none of that
    // may wait on a busy disk.
    settings.writeBehind();
    if (auto message = owner_mismatch_message(p, settings.hostName(), settings.userName())) {
        errorBox(context->images, "Vantorell", QString::fromStdString(*message));
        return false;
    }
    if (!settings.hostName()) settings.setHostName(active_host_name(p));
    if (!settings.userName()) settings.setUserName(p.userName());
    if (auto guid = settings.agentGuid()) context->state.setBareAgentGuid(guid);
    // Without a proxy address there is no use for the password: the secret
    // store (slow, or unreachable without a session bus) is not asked.
    const std::string proxyAddress = settings.socksProxyAddress();
    SocksProxy::set({proxyAddress, int(settings.socksProxyPort()), settings.socksProxyUsername(),
                     proxyAddress.empty() ? std::string() : settings.socksProxyPassword()});

    trace_.mark("settings");
    // The farm's addresses, keys and web addresses for this installation.
    loadFarmDefaults(context->farmSettings, loadDeployment());
    {
        const auto [stableKey, betaKey] = downloadUrlSettings(p.isMac());
        context->versions.setDownloadUrls(context->farmSettings.getString(stableKey),
                                          context->farmSettings.getString(betaKey));
    }

    trace_.mark("deployment");
    // Pictures.
    logf("Resources from \"{}\"", resource_folder());
    context->images.load();

    trace_.mark("pictures");
    // One agent at a time.
    // Started again while running: the user wants the window back, at once
    // when the running agent answers.
    const std::string settingsFolder = folders().ini;
    std::function<bool()> showRunning;
    if (!cliParams.exit_if_duplicate_instance)
        showRunning = [settingsFolder] { return ActivationChannel::requestActivation(settingsFolder); };
    context->singleInstance.init(p, settingsFolder, showRunning);
    if (!context->singleInstance.wasSuccessful.value_or(false)) {
        if (cliParams.exit_if_duplicate_instance) return false;
        // Asked after each failed attempt already: asking once more would only wait again.
        if (context->singleInstance.runningAnswered) {
            log("The agent is already running: asked it to show its window");
            return false;
        }
        errorBox(context->images, "Vantorell", "The Vantorell Agent is already running.");
        return false;
    }
    activation_ = std::make_unique<ActivationChannel>();
    if (activation_->listen(folders().ini))
        connect(activation_.get(), &ActivationChannel::onActivationRequested, this,
                [this] { guardedHandler([this] { context->ui.showWindow(); }); });

    trace_.mark("single instance");
    // The job queue.
    try {
        context->jobQueue = std::make_shared<JobQueue>(folders().ini);
    } catch (...) {
        logException(std::current_exception());
        errorBox(context->images, "Vantorell",
                 QString::fromStdString(fmt::format("Unable to open database in {}.", folders().ini)));
        return false;
    }

    trace_.mark("job queue");
    context->restartScheduler.init();
    context->news.init_before_online();

    connect(&context->state, &AgentState::onQuitClicked, this, [this] { guardedHandler([this] { quitClicked(); }); });

    trace_.mark("restarts and news");
    // Notes; the farm's arrive from the tractor thread.
    context->notifications.init();
    connect(&context->tractor, &TractorInterface::on_received_notifications, &context->notifications,
            [&notes = context->notifications](const nlohmann::ordered_json &farmNotes) {
                underGuard([&] { notes.on_received_notifications(nlohmann::json(farmNotes)); });
            });

    // The tractor, or the login dialog that starts it.
    connect_tractor_and_farm_settings(context->tractor, context->farmSettingsRefresh);
    connect(&context->tractor, &TractorInterface::on_clear_guids, this,
            [this] { underGuard([this] { context->guids.clear_to_current(); }); });
    // Before it starts: the farm may ask for an exit or restart at once.
    connect(&context->tractor, &TractorInterface::on_should_restart, this,
            [this](bool now, double version) { guardedHandler([&] { on_restart_from_farm(now, version); }); });
    connect(&context->tractor, &TractorInterface::on_should_quit, this,
            [this] { guardedHandler([this] { shouldQuit(); }); });
    // A first start shows the login dialog alone: no offline window beside it.
    if (!context->state.agentGuid().empty()) {
        context->tractor.start();
    } else if (!LoginPopup(context->tractor, context->state, context->kit()).run()) {
        return false;
    }

    trace_.mark("tractor");
    // The window, and the tray icon wherever the desktop has a tray: on
    // Linux it is, with a second start, the way back to a closed window.
    if (!cliParams.hide_window) context->ui.showWindow(cliParams.minimize_window);
    context->ui.showSystrayIcon(*app);
    QTimer::singleShot(0, this, [this] { trace_.mark("first pass of the event loop"); });
    if (qEnvironmentVariableIsSet("VANTORELL_PRINT_WHEN_SHOWN")) {
        // For the start-up benchmark: the first pass of the event loop.
        QTimer::singleShot(0, this, [] { std::cout << "window shown" << std::endl; });
    }

    trace_.mark("window and tray");
    context->guids.load();

    // The command line's way in; it works the same with or without a window.
    controlServer = std::make_unique<ControlServer>(context->tractor, platform::current(), context->submission());
    controlServer->listen();

    trace_.mark("saved IDs and control channel");
    // Sleep prevention.
    is_okay_to_quit_for_sleep_timer = std::make_unique<QTimer>();
    is_okay_to_quit_for_sleep_timer->setSingleShot(true);
    auto sleepCheck = [this] { guardedHandler([this] { request_is_okay_to_quit_for_sleep(); }); };
    connect(is_okay_to_quit_for_sleep_timer.get(), &QTimer::timeout, this, sleepCheck);
    connect(&context->state, &AgentState::on_allow_os_sleep_during_job_activity_changed, this, sleepCheck);
    connect(&context->state, &AgentState::on_any_os_sleep_related_job_change, this, sleepCheck);
    update_preventing_os_sleep();

    // Going online.
    wentOnline_ = connect(&context->state, &AgentState::onIsOnlineChanged, this,
                          [this] { guardedHandler([this] { onWentOnline(); }); });
    onWentOnline();

    // The remaining handlers.
    connect(&context->restartScheduler, &RestartScheduler::on_should_restart, this,
            [this](const OptionalSubversion &s) { guardedHandler([&] { on_scheduled_restart(s); }); });
    connect(&context->agentDownload, &AgentDownload::onNewInstall, this,
            [this] { guardedHandler([this] { on_new_agent_install(); }); });
    connect(&context->notifications, &Notifications::onRefreshed, this,
            [this](bool added) { guardedHandler([&] { onNewNotification(added); }); });
    connect(&context->pluginJobWatcher, &PluginJobWatcher::on_new_job, this,
            [this](const PluginJobOrError &job) { guardedHandler([&] { on_new_plugin_job(job); }); });
    trace_.mark("start-up done");
    return true;
}

void FullAgentController::endAfterFailure(int status, const char *when, std::exception_ptr failure) {
    try {
        logf("Exception thrown during {}: {}", when, failureText(failure));
        logException(failure);
        if (context) context->state.close();
        iniSettings().flush();
    } catch (...) {
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

// ---- application events ------------------------------------------------------

bool FullAgentController::handleApplicationEvent(QEvent *event) {
    const bool mac = platform::current().isMac();
    switch (event->type()) {
    case QEvent::ApplicationActivate:
        if (hasFinishedInit && mac) context->ui.showWindow();
        return true;
    case QEvent::Close: {
        // Offline the answer is at hand; online the farm is asked without
        // waiting here, and the quit follows its answer.
        auto quitting = std::make_shared<bool>(false);
        if (hasFinishedInit && mac)
            askToQuit([this, quitting] {
                *quitting = true;
                closeUiAndShutDown();
                if (app) app->quit();
            });
        if (*quitting)
            event->accept();
        else
            event->ignore();
        return true;
    }
    default: return false;
    }
}

void FullAgentController::askToQuit(std::function<void()> quit) {
    // An upload stops at once when the agent quits: the user decides first.
    // Frames on their way stop too; both go on at the next start.
    const UploadProgress upload = context->tractor.current_upload().value_or(UploadProgress{});
    if (const auto question =
            quit_upload_question(upload.job, upload.done, upload.total, context->ui.jobEvents().arriving())) {
        auto box = makeMessageBox("Vantorell Agent", QString::fromStdString(*question), QMessageBox::Question,
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (showKitBox(context->kit(), *box) != QMessageBox::Yes) return;
    }
    const auto decide = [this, quit](std::optional<bool> okay) {
        const bool yes = should_actually_quit(
            true, [okay] { return okay; },
            [this] {
                std::unique_ptr<QMessageBox> box(quitQuestion());
                showAgentIcon(*box, context->images);
                return box->exec() == QMessageBox::Yes;
            });
        if (yes) quit();
    };
    if (!context->state.isOnline()) return quit();
    if (quitAsked_) return;  // the farm's answer to the first click decides
    quitAsked_ = true;
    context->tractor.send(request::OkayToQuit{false}, this, [this, decide](FarmResult<bool> ok) {
        quitAsked_ = false;
        decide(ok ? std::optional<bool>(*ok) : std::nullopt);
    });
}

// ---- ending and restarting -------------------------------------------------------

void FullAgentController::closeUiAndShutDown() {
    context->ui.close();
    shutDownBackground();
}

void FullAgentController::shutDownBackground() {
    // An agent on its way out no longer answers a second start, which then
    // waits for its lock instead of ending.
    activation_.reset();
    if (controlServer) controlServer->close();
    context->tractor.start_stopping();
    context->outputTracker.disable();
    context->news.disable();
    context->agentDownload.disable();
    context->notifications.disable();
    context->pluginJobWatcher.disable();
    context->farmSettingsRefresh.disable();
    context->tractor.join();
}

// The quits below leave our own loop only: a quit with no loop running (a
// controller without its application object) would end every later loop at once.
void FullAgentController::quitClicked() {
    askToQuit([this] {
        closeUiAndShutDown();
        if (app) app->quit();
    });
}

void FullAgentController::shouldQuit() {
    log("Shutting down at farm request.");
    closeUiAndShutDown();
    if (app) app->quit();
}

void FullAgentController::onTerminationRequest(const std::string &name) {
    if (terminating_) return;
    terminating_ = true;
    logf("Shutting down on {}.", name);
    // Before the main loop runs, run() finishes the shutdown once start-up returns.
    if (hasFinishedInit) closeUiAndShutDown();
    if (app) app->quit();
}

void FullAgentController::on_scheduled_restart(const OptionalSubversion &subversion) {
    const std::string target = scheduled_restart_target(subversion, context->versions, ownProgram_);
    logf("Agent {} restarting to {}", context->versions.localString, target);
    restartInto(target, restart_arguments(context->ui.isWindowVisible(), context->ui.is_window_minimized()));
}

void FullAgentController::restartInto(const std::string &target, const std::vector<std::string> &args) {
    closeUiAndShutDown();
    // The keep-awake hold is this process's; the new one takes its own.
    context->state.close();
    execPathAndExitBeforeReturning(target, args);
}

void FullAgentController::on_new_agent_install() {
    if (context->agentDownload.did_user_instigate_beta_install) {
        log("Agent restarting now after user instigated beta subversion install");
        context->restartScheduler.restart_now();
    } else {
        log("Agent restarting soon after subversion install");
        context->restartScheduler.restart_soon();
    }
}

void FullAgentController::on_restart_from_farm(bool now, double version) {
    const OptionalSubversion subversion = farm_restart_subversion(version, context->versions);
    logf("Agent restarting {} at farm's request, version number: {}", now ? "now" : "soon", versionText(version));
    if (now)
        context->restartScheduler.restart_now(subversion);
    else
        context->restartScheduler.restart_soon(subversion);
}

// ---- once per process ----------------------------------------------------------

void FullAgentController::onWentOnline() {
    if (!context->state.isOnline()) return;
    disconnect(wentOnline_);
    context->farmSettingsRefresh.init();
    firstRefresh_ = connect(&context->farmSettingsRefresh.on_finished_timer, &QTimer::timeout, this,
                            [this] { guardedHandler([this] { on_initial_farm_setting_refresh(); }); });
    request_is_okay_to_quit_for_sleep();
}

void FullAgentController::on_initial_farm_setting_refresh() {
    disconnect(firstRefresh_);
    context->pluginJobWatcher.init();
    context->agentDownload.init();
    context->news.init_after_online();
    OutputFileTracker &tracker = context->outputTracker;
    tracker.init(folders().ini, context->farmSettings.getInt("OutputFileTrackerMaintenanceInterval"),
                 platform::current().isPc());
    // Registered with the tracker, so its `disable` at shutdown cuts it too.
    connect_delivered_output_to_tracker(context->tractor, tracker);
    connect_undeliverable_output_to_notes(context->tractor, context->notifications);
    prune_old_subversions(context->versions, int(context->farmSettings.getInt("SubversionMaxCount")));
}

// ---- notes and plug-in jobs ------------------------------------------------------

void FullAgentController::onNewNotification(bool added) {
    const std::string feedback = iniSettings().osNoteFeedback();
    if (!added || feedback == "off") return;
    try {
        if (!context->ui.window()) context->ui.showWindow(true);
        QApplication::alert(context->ui.window(), feedback == "10s" ? 10000 : 0);
    } catch (...) {
        log("Error reacting to a new note");
        logException(std::current_exception());
    }
}

void FullAgentController::on_new_plugin_job(const PluginJobOrError &job) {
    if (const auto *error = std::get_if<std::string>(&job)) {
        log(*error);
        errorBox(context->images, "Vantorell", QString::fromStdString(*error));
        return;
    }
    const PluginJob &pluginJob = std::get<PluginJob>(job);
    if (pluginJob.headless) {
        const std::string failure = headless_add_to_job_queue(context->submission(), pluginJob);
        // The job is kept in the queue for a resubmission; a note makes sure
        // the user hears of it without reading the log.
        if (!failure.empty())
            context->notifications.add_local("headless-" + std::to_string(QDateTime::currentMSecsSinceEpoch()),
                                             headless_failure_note(pluginJob, failure));
        return;
    }
    context->ui.reset_to_plugin_job(pluginJob);
}

// ---- sleep prevention ----------------------------------------------------------

void FullAgentController::update_preventing_os_sleep() {
    const bool allow = iniSettings().allow_os_sleep_during_job_activity();
    bool registering = false;
    if (!allow && context->jobQueue) registering = !context->jobQueue->jobs(false, true).empty();
    AgentState &state = context->state;
    state.set_preventing_os_sleep(keep_awake_wanted(allow, registering, state.is_okay_to_quit_for_sleep));
}

void FullAgentController::request_is_okay_to_quit_for_sleep() {
    is_okay_to_quit_for_sleep_timer->stop();
    if (context->state.isOnline()) {
        context->tractor.send(request::OkayToQuit{true}, this, [this](FarmResult<bool> ok) {
            on_retrieved_is_okay_to_quit_for_sleep(ok ? std::optional<bool>(*ok) : std::nullopt);
        });
    } else {
        update_preventing_os_sleep();
        start_is_okay_to_quit_sleep_timer();
    }
}

void FullAgentController::on_retrieved_is_okay_to_quit_for_sleep(const std::optional<bool> &ok) {
    if (ok) {
        context->state.is_okay_to_quit_for_sleep = *ok;
        update_preventing_os_sleep();
    }
    start_is_okay_to_quit_sleep_timer();
}

void FullAgentController::start_is_okay_to_quit_sleep_timer() {
    is_okay_to_quit_for_sleep_timer->start(
        int(sleep_check_interval_ms(context->farmSettings, context->state.is_okay_to_quit_for_sleep)));
}

}  // namespace vantorell
