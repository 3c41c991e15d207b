#pragma once
// The agent's spine: brings every part up in a fixed order, runs the event
// loop, and brings everything down again on quit, farm exit or restart.
#include "core/ActivationChannel.h"
#include "core/platform/TerminationSignals.h"
#include "app/AgentContext.h"
#include "app/App.h"
#include "app/StartupTrace.h"
#include "app/CliParams.h"
#include "jobs/PluginJobWatcher.h"
#include "app/headless/ControlServer.h"
#include "tractor/Tractor.h"
#include "updates/RestartScheduler.h"

#include <QObject>
#include <QTimer>

#include <exception>
#include <memory>
#include <string>

namespace vantorell {

class FullAgentController : public QObject {
    Q_OBJECT

public:
    FullAgentController(int &argc, char **argv);
    ~FullAgentController() override;

    // Exit status 0 when the agent ended in order or chose not to start. A
    // failure ends the process (1 during start-up, 2 while running); a
    // hand-over or restart replaces it. Neither comes back here.
    int run();

    // The farm is asked whether jobs still run; only then is the user asked.
    // Runs `quit` once quitting is settled: offline, the farm does not mind or
    // does not answer, or the user confirms.
    void askToQuit(std::function<void()> quit);
    bool quitAsked_ = false;
    // Offered every event of the application object; true consumes it.
    bool handleApplicationEvent(QEvent *event);

    // Quit and restart paths.
    void quitClicked();
    void shouldQuit();
    // SIGTERM and the like: the same orderly end as Quit, without asking.
    void onTerminationRequest(const std::string &name);
    void on_scheduled_restart(const OptionalSubversion &subversion);
    void on_new_agent_install();
    void on_restart_from_farm(bool now, double version);
    void shutDownBackground();

    // Once per process.
    void onWentOnline();
    void on_initial_farm_setting_refresh();

    void onNewNotification(bool added);
    void on_new_plugin_job(const PluginJobOrError &job);

    // Sleep prevention.
    void update_preventing_os_sleep();
    void request_is_okay_to_quit_for_sleep();
    void on_retrieved_is_okay_to_quit_for_sleep(const std::optional<bool> &ok);
    void start_is_okay_to_quit_sleep_timer();

    const CliParams cliParams;
    std::unique_ptr<App> app;
    // Made with the application object, gone before it.
    std::unique_ptr<AgentContext> context;
    bool hasFinishedInit = false;
    std::unique_ptr<QTimer> is_okay_to_quit_for_sleep_timer;
    // The local control channel of the command line and scripts.
    std::unique_ptr<ControlServer> controlServer;

private:
    // False when the agent is not to run.
    bool startUp();
    void closeUiAndShutDown();
    [[noreturn]] void restartInto(const std::string &target, const std::vector<std::string> &args);
    [[noreturn]] void endAfterFailure(int status, const char *when, std::exception_ptr failure);
    // Runs a handler under the guard: a failure is logged, not passed on.
    template <typename F>
    void guardedHandler(F &&f);

    StartupTrace trace_;
    int &argc_;
    char **argv_;
    std::string ownProgram_;
    QMetaObject::Connection wentOnline_;
    std::unique_ptr<ActivationChannel> activation_;
    QMetaObject::Connection firstRefresh_;
    std::unique_ptr<platform::TerminationSignals> termination_;
    bool terminating_ = false;
};

}  // namespace vantorell
