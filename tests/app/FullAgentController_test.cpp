// The controller's handlers in this program (its own application object is
// the test's): application events, the farm's exit, sleep prevention and its
// timer, and the reaction to new notes.
#include "login_env.h"

#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/WorkQueue.h"
#include "app/FullAgentController.h"
#include "core/platform/stub/StubPlatform.h"
#include "games/relax/RelaxTab.h"
#include "jobs/DeliveredOutput.h"
#include "jobs/JobQueue.h"
#include "ui/kit/Buttons.h"
#include "ui/window/UI.h"

#include "logcapture.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QMainWindow>
#include <QSystemTrayIcon>

using namespace vantorell;

namespace {

struct ControllerEnv {
    testutil::TempDir dir;
    testutil::LogCapture logs;
    platform::StubPlatform stub{'/'};
    int argc = 1;
    char arg0[16] = "vantorell-agent";
    char *argv[2] = {arg0, nullptr};
    FullAgentController controller{argc, argv};

    UI &ui() { return controller.context->ui; }
    AgentState &state() { return controller.context->state; }

    ControllerEnv() {
        controller.context = std::make_unique<AgentContext>();
        ui().close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        platform::setCurrent(&stub);
        iniSettings().setSecretServiceName("Vantorell Agent Tests");
        iniSettings().open(dir.str() + "/Vantorell Agent.ini");
        controller.is_okay_to_quit_for_sleep_timer = std::make_unique<QTimer>();
        controller.is_okay_to_quit_for_sleep_timer->setSingleShot(true);
        state().is_okay_to_quit_for_sleep = true;
    }
    ~ControllerEnv() {
        ui().close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state().close();
        state().is_okay_to_quit_for_sleep = true;
        // The window's tabs read the platform on worker threads (the
        // plug-ins' scan): let them end before the stand-in goes.
        WorkQueue::shared().waitIdle();
        platform::setCurrent(nullptr);
        logintest::openScratchSettings();
    }
};

}  // namespace

TEST(ControllerEvents, ActivationShowsTheWindowOnlyOnceRunning) {
    ControllerEnv env;
    QEvent activate(QEvent::ApplicationActivate);
    EXPECT_TRUE(env.controller.handleApplicationEvent(&activate)) << "consumed before the loop runs too";
    EXPECT_EQ(env.ui().window(), nullptr);
    env.controller.hasFinishedInit = true;
    EXPECT_TRUE(env.controller.handleApplicationEvent(&activate));
    EXPECT_NE(env.ui().window(), nullptr) << "the macOS rule, which Linux follows";

    QEvent other(QEvent::FontChange);
    EXPECT_FALSE(env.controller.handleApplicationEvent(&other));
}

TEST(ControllerEvents, CloseQuitsOnlyOnceRunningAndWhenAllowed) {
    ControllerEnv env;
    env.ui().showWindow();
    QCloseEvent early;
    EXPECT_TRUE(env.controller.handleApplicationEvent(&early));
    EXPECT_FALSE(early.isAccepted()) << "ignored before the loop runs: the quit is cancelled";
    EXPECT_TRUE(env.ui().isWindowVisible());

    env.controller.hasFinishedInit = true;
    QCloseEvent close;
    EXPECT_TRUE(env.controller.handleApplicationEvent(&close));  // offline: no question
    EXPECT_TRUE(close.isAccepted());
    EXPECT_FALSE(env.ui().isWindowVisible());
}

TEST(ControllerEvents, FarmExitClosesTheWindowWithoutAsking) {
    ControllerEnv env;
    env.ui().showWindow();
    env.controller.shouldQuit();
    EXPECT_FALSE(env.ui().isWindowVisible());
    EXPECT_TRUE(env.logs.contains("Shutting down at farm request."));
}

TEST(ControllerSleep, KeepAwakeFollowsQueueFarmAndSetting) {
    ControllerEnv env;
    auto &timer = *env.controller.is_okay_to_quit_for_sleep_timer;

    env.controller.update_preventing_os_sleep();
    EXPECT_FALSE(env.state().preventing_os_sleep());
    EXPECT_FALSE(timer.isActive()) << "evaluating alone arms nothing";

    // A job still being registered keeps the machine awake.
    env.controller.context->jobQueue = std::make_shared<JobQueue>(env.dir.str());
    env.controller.context->jobQueue->add_job(Job::from_map({{"jobname", "job7"}, {"renderapp", "Blender 3.6"}}), {});
    env.controller.update_preventing_os_sleep();
    EXPECT_TRUE(env.state().preventing_os_sleep());
    EXPECT_TRUE(env.stub.keepAwakeHeld);

    // Unless the user allows sleep.
    iniSettings().set_allow_os_sleep_during_job_activity(true);
    env.controller.update_preventing_os_sleep();
    EXPECT_FALSE(env.state().preventing_os_sleep());
    EXPECT_FALSE(env.stub.keepAwakeHeld);
    iniSettings().set_allow_os_sleep_during_job_activity(false);
    env.controller.context->jobQueue->mark_job_as_registered("job7");

    // Offline, a requested check evaluates with the last answer and re-arms itself.
    env.controller.request_is_okay_to_quit_for_sleep();
    EXPECT_FALSE(env.state().preventing_os_sleep());
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 300000);

    // The farm says work is under way: awake, and asked again sooner.
    env.controller.on_retrieved_is_okay_to_quit_for_sleep(false);
    EXPECT_TRUE(env.state().preventing_os_sleep());
    EXPECT_EQ(timer.interval(), 60000);

    // No answer keeps the last one.
    env.controller.on_retrieved_is_okay_to_quit_for_sleep(std::nullopt);
    EXPECT_TRUE(env.state().preventing_os_sleep());
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 60000);

    env.controller.on_retrieved_is_okay_to_quit_for_sleep(true);
    EXPECT_FALSE(env.state().preventing_os_sleep());
    EXPECT_EQ(timer.interval(), 300000);
}

TEST(ControllerNotes, ANewNoteDrawsAttentionUnlessTurnedOff) {
    ControllerEnv env;
    env.controller.onNewNotification(false);
    EXPECT_EQ(env.ui().window(), nullptr) << "nothing new";

    iniSettings().setOsNoteFeedback("off");
    env.controller.onNewNotification(true);
    EXPECT_EQ(env.ui().window(), nullptr) << "turned off";

    iniSettings().setOsNoteFeedback("10s");
    env.controller.onNewNotification(true);
    EXPECT_NE(env.ui().window(), nullptr) << "a window is built for the alert";
}

// Every way of submitting (the submit page, the control channel, the headless
// path) leaves out what the agent's own tracker says was delivered.
TEST(AgentContextTest, SubmissionsAskItsTrackerForDeliveredOutput) {
    AgentContext context;
    EXPECT_EQ(context.submission().delivered, &context.outputTracker);
    EXPECT_EQ(context.parts().submission.delivered, &context.outputTracker);
}

// The relax page the window is given keeps its games' choices in the
// context's store, which outlives every window.
TEST(AgentContextTest, ItsRelaxPageKeepsTheGamesInTheContextsStore) {
    testsupport::Sandbox sandbox;
    sandbox.openSettings(sandbox.path("Vantorell Agent.ini"));
    AgentContext context;
    EXPECT_EQ(context.gameSettings.get("selected_game"), nullptr);  // read now: another store's writes would not show
    {
        std::unique_ptr<QWidget> page(context.parts().relaxPage());
        auto *relax = dynamic_cast<RelaxTab *>(page.get());
        ASSERT_NE(relax, nullptr);
        relax->sweep_button()->click();
    }
    EXPECT_EQ(context.gameSettings.get("selected_game"), "mark_and_sweep");
    EXPECT_TRUE(context.gameSettings.get("traffic").is_object()) << "the puzzle saved its board on the way out";
}
