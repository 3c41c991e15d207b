// The window's place and size: restored from the settings file, stored on
// every move, resize and state change, always as the normal rectangle.
#include "FakeClock.h"
#include "window_env.h"

#include "ui/jobstatus/JobStatusTab.h"
#include "ui/window/SystrayIcon.h"

#include <QAction>
#include <QMenu>

#include <QTest>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

// The offscreen platform's moves and resizes reach the window as queued events.
void settle() {
    // Handling one event can queue another, so a single round might stop too early.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

class WindowGeometry : public WindowEnv {
protected:
    // The fake clock is put in before any window is opened, so the window's delays run on it.
    // Member initialisers run before this body, so the clock exists although it is declared
    // further down.
    WindowGeometry() { agent.clock = clock; }
    // Moves and resizes are written once they stop.
    void settleGeometry() {
        // The queued events must reach the window first, as they start the save delay. Advancing
        // the clock before that would leave the write still waiting.
        settle();
        clock->advance(Window::GeometrySaveDelayMs);
    }

    std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
};

}  // namespace

TEST(WindowLocationText, ParsesOnlyFourWholeNumbersWithASize) {
    struct Case {
        const char *text;
        std::optional<QRect> expected;
    };
    // A negative position is valid, as a screen can lie to the left of the main one. Too few or
    // too many parts, a fraction, a word or a zero width give no rectangle rather than a partly
    // read one.
    const Case cases[] = {
        {"10,20,1100,800", QRect(10, 20, 1100, 800)},
        {"-1920,0,1024,768", QRect(-1920, 0, 1024, 768)},
        {"10,20,1100", std::nullopt},
        {"10,20,1100,800,5", std::nullopt},
        {"10,20,wide,800", std::nullopt},
        {"10.5,20,1100,800", std::nullopt},
        {"10,20,0,800", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseWindowLocation(c.text), c.expected);
    }
    EXPECT_EQ(windowLocationText(QRect(-5, 7, 1200, 900)), "-5,7,1200,900");
}

TEST_F(WindowGeometry, StoredRectangleIsRestored) {
    // Both values must be in the settings before open(), since the window takes its place from
    // them as it is built.
    iniSettings().setWindowLocation(std::string("30,40,1100,800"));
    iniSettings().setWindowMax(std::string("False"));
    Window &w = open();
    settle();
    EXPECT_EQ(w.geometry(), QRect(30, 40, 1100, 800));
    EXPECT_FALSE(w.isMaximized());
    EXPECT_EQ(raw("AgentWindowLocation"), "30,40,1100,800");
    EXPECT_EQ(raw("AgentWindowMax"), "False");
}

TEST_F(WindowGeometry, MovesAndResizesAreStoredOnceTheyStop) {
    Window &w = open();
    settle();
    // This may be empty or a place stored on opening. Comparing with it later works in both cases.
    const auto before = raw("AgentWindowLocation");
    w.setGeometry(60, 70, 1200, 850);
    settle();
    // A drag is written when it ends, not at each step.
    clock->advance(Window::GeometrySaveDelayMs - 1);
    // One millisecond before the delay ends the old value must still stand; the last millisecond
    // then brings the write.
    EXPECT_EQ(raw("AgentWindowLocation"), before);
    clock->advance(1);
    EXPECT_EQ(raw("AgentWindowLocation"), "60,70,1200,850");
    // move() places the frame; the stored rectangle is the window's own.
    w.move(80, 90);
    settleGeometry();
    // Shows that the move really happened. Without this, an ignored move would pass the next
    // check, because the stored text would still match the unchanged geometry.
    EXPECT_NE(w.geometry().topLeft(), QPoint(60, 70));
    EXPECT_EQ(raw("AgentWindowLocation"), windowLocationText(w.geometry()).toStdString());
    EXPECT_EQ(raw("AgentWindowMax"), "False");
    // Hiding the window (closing it to the tray, quitting) writes what is waiting.
    w.resize(1100, 790);
    settle();
    // The clock is not advanced after the resize, so only hiding can have written the new size.
    w.hide();
    EXPECT_EQ(raw("AgentWindowLocation"), windowLocationText(w.geometry()).toStdString());
    EXPECT_EQ(w.geometry().size(), QSize(1100, 790));
}

TEST_F(WindowGeometry, MaximisedWindowKeepsItsNormalRectangle) {
    iniSettings().setWindowLocation(std::string("30,40,1100,800"));
    Window &w = open();
    settle();
    w.showMaximized();
    settleGeometry();
    EXPECT_EQ(raw("AgentWindowMax"), "True");
    EXPECT_EQ(raw("AgentWindowLocation"), "30,40,1100,800");
    w.showNormal();
    settleGeometry();
    EXPECT_EQ(raw("AgentWindowMax"), "False");
    EXPECT_EQ(raw("AgentWindowLocation"), "30,40,1100,800");
}

TEST_F(WindowGeometry, StoredMaximisedWindowOpensMaximised) {
    iniSettings().setWindowLocation(std::string("30,40,1100,800"));
    iniSettings().setWindowMax(std::string("True"));
    Window &w = open();
    settle();
    EXPECT_TRUE(w.isMaximized());
    // The rectangle the window returns to when it is no longer maximised must be the stored one,
    // not the size of the screen.
    EXPECT_EQ(w.normalGeometry(), QRect(30, 40, 1100, 800));
    EXPECT_EQ(raw("AgentWindowLocation"), "30,40,1100,800");
}

TEST_F(WindowGeometry, DamagedOrLostPlaceStillBringsTheWindowUp) {
    struct Case {
        const char *stored;
        QSize size;  // expected size; empty: Qt's choice
    };
    const Case cases[] = {
        {"a,b,c,d", QSize()},
        {"1,2,3", QSize()},
        // On no screen: the size is kept, the place is Qt's.
        {"-50000,-50000,1111,801", QSize(1111, 801)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        iniSettings().setWindowLocation(std::string(c.stored));
        Window &w = open();
        settle();
        EXPECT_TRUE(w.isVisible());
        // These lower bounds hold for each case. The stored 1111 x 801 lies above them, so its
        // exact size can be kept.
        EXPECT_GE(w.width(), 1024);
        EXPECT_GE(w.height(), 768);
        // A default QSize is invalid and counts as empty, so the damaged texts skip the exact
        // check.
        if (!c.size.isEmpty()) {
            EXPECT_EQ(w.size(), c.size);
        }
        EXPECT_NE(w.x(), -50000);
        // Done before the next case stores its text, so no earlier window is left sharing the
        // settings file.
        delete window.data();
    }
}

TEST_F(WindowGeometry, MinimisedWindowHidesTheStatusPage) {
    Window &w = open();
    settle();
    w.showJobStatus();
    // The page must be the current one before the counts are taken, or minimising would have
    // nothing to hide. The checks ask for more than before, not for an exact number, as one change
    // may bring several events.
    const int shown = w.statusTab().shownCount;
    const int hidden = w.statusTab().hiddenCount;
    w.showMinimized();
    settle();
    EXPECT_GT(w.statusTab().hiddenCount, hidden);
    w.showNormal();
    settle();
    EXPECT_GT(w.statusTab().shownCount, shown);
}

TEST_F(WindowGeometry, WindowCanOpenMinimised) {
    Window &w = open(true);
    settle();
    EXPECT_TRUE(w.isMinimized());
}

TEST_F(WindowGeometry, TrayIconFollowsTheOnlineState) {
    SystrayIcon icon(*agent.farm, state(), agent.images);
    EXPECT_EQ(icon.toolTip(), "Vantorell Agent Offline");
    // QIcon has no equality operator. Copies of an icon share its cache key, so equal keys mean
    // the same picture.
    EXPECT_EQ(icon.icon().cacheKey(), agent.images.iconOffline.cacheKey());
    // Its menu: the window, the uploads under way, pausing them, Quit.
    ASSERT_NE(icon.contextMenu(), nullptr);
    // Reads the menu afresh on each call, so it sees what refresh() has changed.
    const auto entries = [&icon] {
        QStringList texts;
        for (QAction *a : icon.contextMenu()->actions())
            if (!a->isSeparator()) texts << a->text();
        return texts;
    };
    EXPECT_EQ(entries(), (QStringList{"Show Vantorell Agent", "Pause uploads", "Quit"}));
    // This index counts separators, which entries() leaves out, so the pause entry has to stay
    // second in the menu itself.
    icon.contextMenu()->actions()[1]->trigger();
    icon.refresh();
    EXPECT_EQ(entries(), (QStringList{"Show Vantorell Agent", "Resume uploads", "Quit"}));
    EXPECT_EQ(icon.toolTip(), "Vantorell Agent Offline\nUploads paused");
    // Uploads are resumed first so that the "Uploads paused" line is gone from the tooltip. The
    // online changes below need no refresh() call: the icon follows the state by itself.
    icon.contextMenu()->actions()[1]->trigger();
    icon.refresh();
    state().setIsOnline(true);
    EXPECT_EQ(icon.toolTip(), "Vantorell Agent Online");
    EXPECT_EQ(icon.icon().cacheKey(), agent.images.iconOnline.cacheKey());
    state().setIsOnline(false);
    EXPECT_EQ(icon.toolTip(), "Vantorell Agent Offline");
}
