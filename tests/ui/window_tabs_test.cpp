// The main window's tabs: their order, which page a stored tab opens, the
// online and offline swap, the title, the submission hand-overs and the
// user-activity report to the restart scheduler.
#include "FakeClock.h"
#include "window_env.h"

#include "core/platform/stub/StubPlatform.h"
#include "games/relax/RelaxTab.h"
#include "ui/home/HomeTab.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/submit/JobSubmitTab.h"
#include "ui/plugins/PluginTab.h"
#include "ui/window/UI.h"
#include "updates/RestartScheduler.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

class WindowTabs : public WindowEnv {};

// Walks the layout and not the child widgets, so the texts come in the order the row shows them.
// Visibility is not looked at: a hidden button is listed too, which is why both "Submit job" and
// the offline placeholder appear in the expected rows. Items that are not push buttons are
// skipped.
QStringList rowTexts(const Window &w) {
    QStringList texts;
    auto *row = w.tabRow->layout();
    for (int i = 0; i < row->count(); ++i)
        if (auto *b = qobject_cast<QPushButton *>(row->itemAt(i)->widget())) texts << b->text();
    return texts;
}

}  // namespace

TEST_F(WindowTabs, RowHoldsTheButtonsInOrderWithThePlaceholderBesideSubmit) {
    Window &w = open();
    EXPECT_EQ(rowTexts(w),
              QStringList({"Home", "Submit job", "Agent currently running offline", "Job status", "Plugins"}));
    EXPECT_EQ(w.relaxTab, nullptr);
    // The placeholder shares the submit button's slot and has no page of its own, so it takes up
    // no index: Home 0, submit 1, status 2, plug-ins 3. With the relax page at 3, the plug-ins
    // move to 4.
    EXPECT_EQ(w.pluginIndex(), 3);
    EXPECT_TRUE(w.offlineTabButton->isHot());
    EXPECT_EQ(w.offlineTabButton->iconSize(), QSize(25, 25));
    // The relax page belongs to a window opened with the setting on, so this window has to go
    // before a second one is opened.
    delete window.data();

    iniSettings().set_enable_relaxers(true);
    Window &relaxing = open();
    EXPECT_EQ(rowTexts(relaxing),
              QStringList({"Home", "Submit job", "Agent currently running offline", "Job status", "Relax", "Plugins"}));
    ASSERT_NE(relaxing.relaxTab, nullptr);
    EXPECT_EQ(relaxing.pluginIndex(), 4);
    EXPECT_EQ(relaxing.windowTitle(), "Vantorell Agent");
    EXPECT_GE(relaxing.minimumWidth(), 1024);
    EXPECT_GE(relaxing.minimumHeight(), 768);
}

TEST_F(WindowTabs, StoredTabOpensItsPageByTheRules) {
    struct Case {
        std::optional<std::string> stored;
        bool online;
        bool relax;
        int expected;
    };
    // An index counts only if its page exists and can be used now. "1" opens the submit page
    // online but falls back to Home offline; "4" is the plug-in page with relax on, but past the
    // last page with relax off, so Home again. Text that is no number, a negative number and a
    // missing value all end at Home.
    const Case cases[] = {
        {std::nullopt, true, false, Window::HomeIndex},
        {"", true, false, Window::HomeIndex},
        {"not a number", true, false, Window::HomeIndex},
        {"0", true, false, Window::HomeIndex},
        {"1", true, false, Window::SubmitIndex},
        {"1", false, false, Window::HomeIndex},
        {"2", false, false, Window::StatusIndex},
        {"3", true, false, 3},  // plug-ins when relax is off
        {"3", true, true, Window::RelaxIndex},
        {"4", true, true, 4},  // plug-ins when relax is on
        {"4", true, false, Window::HomeIndex},
        {"7", true, true, Window::HomeIndex},
        {"-1", true, true, Window::HomeIndex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "stored " << c.stored.value_or("<missing>") << ", online " << c.online
                                          << ", relax " << c.relax);
        // Raw text is needed for values that an index setter could not write, such as "not a
        // number" or an empty string. The missing value is set through the settings object
        // instead.
        if (c.stored)
            storeRaw("AgentWindowTab", *c.stored);
        else
            iniSettings().setWindowTab(std::nullopt);
        // The stored tab, the relax setting and the online state all have to be in place before
        // open(), because the page is chosen while the window loads.
        iniSettings().set_enable_relaxers(c.relax);
        state().setIsOnline(c.online);
        Window &w = open();
        EXPECT_EQ(w.currentIndex(), c.expected);
        // The page chosen while loading is stored too.
        EXPECT_EQ(raw("AgentWindowTab"), std::to_string(c.expected));
        if (c.expected == w.pluginIndex()) {
            EXPECT_TRUE(w.pluginsButton->isSelected());
        }
        // Compared in both directions: the Home button must be selected when Home is expected and
        // must not be when another page is.
        EXPECT_EQ(w.homeButton->isSelected(), c.expected == Window::HomeIndex);
        delete window.data();
    }
}

TEST_F(WindowTabs, EachShowSelectsItsButtonSwitchesThePageAndStoresTheIndex) {
    iniSettings().set_enable_relaxers(true);
    state().setIsOnline(true);
    Window &w = open();
    // The submit and status pages wait for their first show.
    EXPECT_EQ(w.builtSubmitTab(), nullptr);
    EXPECT_EQ(w.builtStatusTab(), nullptr);
    // The page is a function and not a pointer because the submit and status pages do not exist
    // yet when the table is built. It is called after show(), when the page has been made.
    struct Step {
        std::function<void()> show;
        std::function<QWidget *()> page;
        TabButton *button;
        int index;
    };
    // The window starts on Home and no two neighbouring steps name the same page, so each step is
    // a real change. Home comes last, which lets the click below start from another page than the
    // one it opens.
    const Step steps[] = {
        {[&] { w.showJobStatus(); }, [&] { return w.builtStatusTab(); }, w.statusButton, 2},
        {[&] { w.show_relax(); }, [&] { return w.relaxTab; }, w.relaxButton, 3},
        {[&] { w.show_plugins(); }, [&] { return w.pluginTab; }, w.pluginsButton, 4},
        {[&] { w.showJobSubmit(); }, [&] { return w.builtSubmitTab(); }, w.submitButton, 1},
        {[&] { w.showHome(); }, [&] { return w.homeTab; }, w.homeButton, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.index);
        s.show();
        EXPECT_EQ(w.currentIndex(), s.index);
        ASSERT_NE(s.page(), nullptr);
        EXPECT_TRUE(s.page()->isVisible());
        // Exactly one of the five buttons may be selected after a step, so the previous one must
        // have been cleared.
        for (TabButton *b : {w.homeButton, w.submitButton, w.statusButton, w.relaxButton, w.pluginsButton})
            EXPECT_EQ(b->isSelected(), b == s.button);
        EXPECT_EQ(iniSettings().windowTab(), s.index);
    }
    // The buttons do the same.
    QTest::mouseClick(w.statusButton, Qt::LeftButton);
    EXPECT_EQ(w.currentIndex(), Window::StatusIndex);
}

TEST_F(WindowTabs, GoingOfflineSwapsTheSubmitButtonAndLeavesTheSubmitPage) {
    state().setIsOnline(true);
    Window &w = open();
    w.showJobSubmit();
    EXPECT_TRUE(w.submitButton->isVisible());
    EXPECT_FALSE(w.offlineTabButton->isVisible());
    // QIcon has no equality operator; the cache key is how two icons are told to be the same one.
    EXPECT_EQ(w.windowIcon().cacheKey(), agent.images.iconOnline.cacheKey());

    state().setIsOnline(false);
    // No event loop runs between the state change and these checks, so the window has to leave the
    // submit page and swap the buttons before setIsOnline() returns.
    EXPECT_EQ(w.currentIndex(), Window::HomeIndex);
    EXPECT_FALSE(w.submitButton->isVisible());
    EXPECT_TRUE(w.offlineTabButton->isVisible());
    EXPECT_TRUE(w.offlineTabButton->isHot());
    EXPECT_EQ(w.windowIcon().cacheKey(), agent.images.iconOffline.cacheKey());
    // The placeholder does nothing.
    QTest::mouseClick(w.offlineTabButton, Qt::LeftButton);
    EXPECT_EQ(w.currentIndex(), Window::HomeIndex);

    state().setIsOnline(true);
    EXPECT_TRUE(w.submitButton->isVisible());
    EXPECT_FALSE(w.offlineTabButton->isVisible());
    // Coming back online restores the button but not the page: the user stays on Home, where going
    // offline had put them.
    EXPECT_EQ(w.currentIndex(), Window::HomeIndex);
}

TEST_F(WindowTabs, OfflineWhileOnAnotherPageStaysThere) {
    state().setIsOnline(true);
    Window &w = open();
    w.showJobStatus();
    state().setIsOnline(false);
    EXPECT_EQ(w.currentIndex(), Window::StatusIndex);
}

TEST_F(WindowTabs, TitleFollowsTheKeepAwakeHold) {
    platform::StubPlatform stub('/');
    // The stub is a local object and only its address is handed over. It must be set before the
    // window opens and taken back after the window is deleted, or code would reach a stub that no
    // longer exists. The checks between are EXPECTs, so a failed one still gets to the reset.
    platform::setCurrent(&stub);
    Window &w = open();
    EXPECT_EQ(w.windowTitle(), "Vantorell Agent");
    state().set_preventing_os_sleep(true);
    EXPECT_EQ(w.windowTitle(), "Vantorell Agent (keeping OS awake)");
    state().set_preventing_os_sleep(false);
    EXPECT_EQ(w.windowTitle(), "Vantorell Agent");
    delete window.data();
    platform::setCurrent(nullptr);
}

TEST_F(WindowTabs, FinishedSubmissionShowsTheNewJobsOnTheStatusPage) {
    state().setIsOnline(true);
    Window &w = open();
    QSignalSpy jobChanges(&state(), &AgentState::on_any_os_sleep_related_job_change);
    // Emitting the page's own signal stands for a finished submission, so the hand-over is tested
    // without a farm.
    emit w.submitTab().onSubmitDone({"Job 12", "Job 13"});
    EXPECT_EQ(w.currentIndex(), Window::StatusIndex);
    // The names are compared as a set, so their order in the signal does not matter.
    EXPECT_EQ(w.statusTab().pendingSelection(), (std::set<std::string>{"Job 12", "Job 13"}));
    EXPECT_EQ(jobChanges.count(), 1);

    PluginJob job;
    job.renderapp = "Cinema4D R25";
    job.scenefile = "/tmp/scene.c4d";
    emit w.statusTab().on_resubmit_selected(job);
    EXPECT_EQ(w.currentIndex(), Window::SubmitIndex);
    // The submission starts by asking the farm for a job number; there is no
    // farm here, so it ends with the message that says so.
    EXPECT_TRUE(w.submitTab().isSubmitting());
    // The count runs on from the finished submission: one change announced there and one more for
    // the resubmission make 2.
    EXPECT_EQ(jobChanges.count(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.submitTab().isSubmitting(); }, 5000));
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes.back().text.contains("unable to reach the farm")) << boxes.back().text.toStdString();
}

TEST_F(WindowTabs, UserActivityAtTheWindowPostponesARestart) {
    agent.farmSettings.set("RestartIdleTimeout", 0);
    Window &w = open();
    // The quiet period of 0 ms ends at the next pass of the event loop.
    auto waitForIdle = [this] { return QTest::qWaitFor([this] { return restartScheduler().isIdle(); }, 5000); };
    // Each activity check has to start from an idle scheduler; otherwise a "not idle" result could
    // be left over from an earlier event.
    ASSERT_TRUE(waitForIdle());
    // Not an activity.
    QEvent polish(QEvent::StatusTip);
    // sendEvent() delivers the event before it returns, so the scheduler can be asked right after
    // it.
    QApplication::sendEvent(w.homeTab, &polish);
    EXPECT_TRUE(restartScheduler().isIdle());

    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w.homeTab, &move);
    // Must be read before the event loop runs again: with a timeout of 0 the next pass would
    // already make the scheduler idle. The event went to a page inside the window, the key press
    // below goes to the window itself, and both count.
    EXPECT_FALSE(restartScheduler().isIdle());

    ASSERT_TRUE(waitForIdle());
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(&w, &key);
    EXPECT_FALSE(restartScheduler().isIdle());

    // Another window's events are not the user at this one.
    ASSERT_TRUE(waitForIdle());
    QWidget other;
    QMouseEvent elsewhere(QEvent::MouseMove, QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&other, &elsewhere);
    EXPECT_TRUE(restartScheduler().isIdle());
}

TEST_F(WindowTabs, CoordinatorBuildsForgetsAndRebuildsTheWindow) {
    // With no window built yet, both questions must answer false and not fail.
    EXPECT_FALSE(ui().isWindowVisible());
    EXPECT_FALSE(ui().is_window_minimized());
    ui().showWindow();
    ASSERT_NE(ui().mainWindow(), nullptr);
    EXPECT_TRUE(ui().isWindowVisible());
    Window *first = ui().mainWindow();
    ui().showWindow();
    EXPECT_EQ(ui().mainWindow(), first);

    // As on a desktop with a tray: closing does not ask first (see window_close).
    first->closingLeavesNoWayBack = [] { return false; };
    first->close();
    // The window is forgotten as soon as it closes, while the object itself waits for a deferred
    // delete. The posted events are sent by hand to carry that out, and the pointer in first must
    // not be used afterwards.
    EXPECT_EQ(ui().mainWindow(), nullptr);
    EXPECT_FALSE(ui().isWindowVisible());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The job opens the submit page, which cannot be shown offline. No window exists at this
    // point, so the call has to build one first.
    state().setIsOnline(true);
    PluginJob job;
    job.renderapp = "Cinema4D R25";
    ui().reset_to_plugin_job(job);
    ASSERT_NE(ui().mainWindow(), nullptr);
    EXPECT_EQ(ui().mainWindow()->currentIndex(), Window::SubmitIndex);
    EXPECT_TRUE(ui().mainWindow()->submitTab().isSubmitting());
    EXPECT_TRUE(QTest::qWaitFor([this] { return !ui().mainWindow()->submitTab().isSubmitting(); }, 5000));

    // The same job, now headless, is refused with an exception, since it is not meant for the
    // window.
    job.headless = true;
    EXPECT_THROW(ui().reset_to_plugin_job(job), VantorellError);

    ui().close();
    EXPECT_EQ(ui().mainWindow(), nullptr);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    ui().showWindow(true);
    ASSERT_NE(ui().mainWindow(), nullptr);
    EXPECT_TRUE(ui().is_window_minimized());
    ui().close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A panel that starts after the agent still gets its icon; until then there
// is none, so closing the window asks first.
TEST_F(WindowTabs, TheTrayIconComesWhenATrayStarts) {
    // The clock has to be replaced before the icon is asked for, so that the repeated look for a
    // tray runs on it and the test need not wait.
    auto clock = std::make_shared<testsupport::FakeClock>();
    agent.clock = clock;
    bool tray = false;
    ui().trayAvailable = [&tray] { return tray; };
    ui().trayLookInterval = 20;
    ui().showSystrayIcon(*qApp);
    EXPECT_EQ(ui().systrayIcon(), nullptr);
    // An advance of 100 spans five intervals of 20, so the looking must go on after looks that
    // found no tray.
    clock->advance(100);
    EXPECT_EQ(ui().systrayIcon(), nullptr);
    tray = true;
    // The last look was at 100 and the next is due at 120. Advancing by 19 reaches 119, where the
    // tray is there but not yet noticed; one more brings the look and the icon.
    clock->advance(19);
    EXPECT_EQ(ui().systrayIcon(), nullptr) << "looked for at each interval";
    clock->advance(1);
    EXPECT_NE(ui().systrayIcon(), nullptr);
    ui().showSystrayIcon(*qApp);  // a second call changes nothing
    ui().close();
    // The function refers to the local variable tray, so it must be dropped before the test
    // returns.
    ui().trayAvailable = nullptr;
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ui().systrayIcon(), nullptr);
}

// A version the farm does not take is never the selection on the first page,
// whoever names it (a resubmission, a cancel going back to the last one used).
TEST_F(WindowTabs, AVersionTheFarmDoesNotTakeIsNeverSelected) {
    state().setIsOnline(true);
    Window &w = open();
    JobSubmitTab &tab = w.submitTab();
    // The farm names versions in lower case without a space, while the page uses full names:
    // "maya2020" has to match "Maya 2020".
    state().set_latest_farm_render_app_full_names({"maya2020", "blender4.2"});
    tab.selectRenderApp("Maya 2020");
    ASSERT_EQ(tab.selectedRenderApp(), "Maya 2020");
    tab.selectRenderApp("Cinema4D R25");
    // A refused choice leaves the earlier selection as it was and does not clear it.
    EXPECT_EQ(tab.selectedRenderApp(), "Maya 2020");
    // The farm stops taking the selected one: the first it takes is selected instead.
    state().set_latest_farm_render_app_full_names({"blender4.2"});
    tab.selectRenderApp("Maya 2020");
    EXPECT_EQ(tab.selectedRenderApp(), "Blender 4.2");
    state().set_latest_farm_render_app_full_names({});
}
