// The settings panel: every row writes its setting, the background picture,
// the night-mode veil, the account switch, and the two panels opening and
// closing each other.
#include "window_env.h"

#include "core/platform/stub/StubPlatform.h"
#include "ui/login/AllGuids.h"
#include "ui/login/GuidSwitchPopup.h"
#include "ui/home/HomeTab.h"
#include "updates/RestartScheduler.h"
#include "logcapture.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

// Tests here store their settings first and then call open(), so the window and its panel are
// built from values already in place.
class WindowSettings : public WindowEnv {
protected:
    // Goes through window, so open() has to come first. The panel is built on demand, and asking
    // for it does not show it.
    SettingsPanel &panel() { return window->ensureSettingsPanel(); }
};

}  // namespace

// Checks the conversion from stored seconds to the whole hours on the slider, with results held
// between 0 and 24.
TEST(FinishedTimeout, HoursAreRoundedHalfToEvenAndClamped) {
    struct Case {
        long long seconds;
        int hours;
    };
    // Exact halves go to the even hour: 1800 s is 0.5 and gives 0, 5400 s is 1.5 and gives 2, 9000
    // s is 2.5 and gives 2, 12600 s is 3.5 and gives 4. One second past the half, 1801, rounds up
    // to 1. 200000 s is over 55 hours and stops at 24, and a negative time becomes 0.
    const Case cases[] = {{0, 0},      {1799, 0},    {1800, 0},  {1801, 1}, {5400, 2}, {9000, 2},
                          {86400, 24}, {200000, 24}, {-7200, 0}, {3600, 1}, {12600, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(finishedTimeoutHours(c.seconds), c.hours);
    }
}

// Each value stored here differs from the one shown when nothing is stored, so a panel that
// ignored the settings would fail.
TEST_F(WindowSettings, RowsComeInOrderFromTheStoredValues) {
    // The setting says sleep is allowed while the row says keep awake, so the two are opposites:
    // true here must show as unchecked and "off".
    iniSettings().set_allow_os_sleep_during_job_activity(true);
    iniSettings().setUiDateFormat("DD/MM");
    iniSettings().setJobStatusFinishedTimeout(5400);
    iniSettings().setOsNoteFeedback("10s");
    iniSettings().setNightModeIntensity(4);
    open();
    EXPECT_FALSE(panel().keepAwake->isChecked());
    EXPECT_EQ(panel().keepAwake->text(), "off");
    EXPECT_TRUE(panel().dayMonth->isChecked());
    EXPECT_EQ(panel().finishedHours->value(), 2);
    EXPECT_EQ(panel().finishedCounter->text(), "2");
    EXPECT_TRUE(panel().noteFeedback10s->isChecked());
    EXPECT_EQ(panel().nightIntensity->value(), 4);
    // The stored intensity has to reach the veil itself at opening, not just the slider that shows
    // it.
    EXPECT_EQ(window->nightMode->intensity(), 4);
    EXPECT_EQ(panel().backgroundName->text(), "default");
    EXPECT_EQ(panel().runAtStartup, nullptr);  // Windows only
    // This desktop has no Dock: the tooltip says what happens here.
    EXPECT_EQ(panel().noteFeedbackLabel->toolTip(),
              "Controls the window asking for attention in the taskbar when the agent receives a new notification");
    // panel() has already built the settings panel by now, so this also checks that building it
    // leaves its container hidden.
    EXPECT_FALSE(window->settingsContainer->isVisible());
    EXPECT_FALSE(window->notesContainer->isVisible());
}

// The labels' white text must not carry over to their tooltips, which sit on
// the desktop's pale tooltip background.
TEST_F(WindowSettings, TooltipsAreDarkTextOnAPaleGround) {
    open();
    QLabel *label = panel().noteFeedbackLabel;
    // The label is passed as the tooltip's widget because Qt lets the tooltip take its styling
    // from there, which is how white text could carry over.
    QToolTip::showText(label->mapToGlobal(QPoint(2, 2)), label->toolTip(), label);
    QWidget *tip = nullptr;
    // Qt keeps the tooltip's class private, so it is looked up by class name among the visible
    // top-level windows.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    ASSERT_NE(tip, nullptr);
    const QImage shot = tip->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // Count light and dark pixels inside the border: text is the minority.
    int dark = 0, light = 0;
    // Two pixels are skipped on each side so that the frame does not count. The conditional picks
    // which of the two counters is incremented, with grey 128 as the dividing line.
    for (int y = 2; y < shot.height() - 2; ++y)
        for (int x = 2; x < shot.width() - 2; ++x) (qGray(shot.pixel(x, y)) < 128 ? dark : light)++;
    // Pale text on a dark ground would turn this ratio round, and a tooltip with no readable text
    // would fail the check after it.
    EXPECT_GT(light, dark * 2) << "a pale ground";
    EXPECT_GT(dark, 0) << "dark text on it";
    QToolTip::hideText();
}

// A long background file name or account name is cut short: the panel stays
// inside the window at its smallest, and goes back to its width after Reset.
TEST_F(WindowSettings, LongNamesNeverPushThePanelOffTheWindow) {
    // With its extension the name has 184 characters, long enough to strain the layout yet within
    // the usual 255 limit for a file name.
    const QString picture = dir_.file(QString(180, 'b') + ".png");
    QImage(8, 8, QImage::Format_RGB32).save(picture);
    const std::string guid = "12345678901234567890";
    state().setBareAgentGuid(guid);
    // The name is listed under the same ID that was just put in the state, so it is the current
    // one once load() has read the list. Both must be set before that call.
    iniSettings().set_all_guids(nlohmann::json::array({{guid, std::string(300, 'n')}}).dump());
    agent.guids.load();
    EXPECT_EQ(agent.guids.current_name().size(), AllGuidsList::MaxNameLength);

    Window &w = open();
    w.resize(w.minimumSize());
    // Lets the resize take effect before any position or width is measured.
    QApplication::processEvents();
    w.toggleSettingsPanel();
    // Taken while the row still says "default", as the width to return to after Reset.
    const int plain = w.settingsContainer->width();
    chosenFile = picture;
    panel().selectBackground();
    QApplication::processEvents();
    // The row may cut the name, but the tooltip keeps all 180 characters, without the extension.
    EXPECT_EQ(panel().backgroundName->toolTip(), QString(180, 'b'));
    EXPECT_GE(w.settingsContainer->x(), 0);
    EXPECT_LE(w.settingsContainer->geometry().right(), w.centralWidget()->width());
    panel().resetBackground();
    QApplication::processEvents();
    EXPECT_EQ(w.settingsContainer->width(), plain);
    EXPECT_GE(w.settingsContainer->x(), 0);

    state().setBareAgentGuid("");
}

// A proxy password that no secret store keeps: the panel says it holds for
// this run only; with a store, or without a proxy, there is no such row.
TEST_F(WindowSettings, AProxyPasswordKeptForThisRunOnlyIsShown) {
    struct Case {
        const char *what;
        std::string proxy;
        bool storeFails, shown;
    };
    // The notice needs both conditions at once, a proxy address and a store that fails; the second
    // and third cases each take one of them away.
    const Case cases[] = {
        {"no store", "proxy.lan", true, true}, {"a store", "proxy.lan", false, false}, {"no proxy", "", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        iniSettings().setSocksProxyAddress(c.proxy);
        // Built directly rather than through the window, so that the last argument can say whether
        // the store fails. It is made anew in each round, after the address is set, and this local
        // name hides the fixture's panel().
        SettingsPanel panel(*agent.farm, agent.state, agent.restart, agent.guids, agent.kit(), c.storeFails);
        // The row is not merely hidden when it does not apply: its pointer stays null, so the text
        // is read just in the shown case.
        EXPECT_EQ(panel.proxyNotice != nullptr, c.shown);
        if (c.shown) {
            EXPECT_EQ(panel.proxyNotice->text(), "for this run only");
            EXPECT_TRUE(panel.proxyNotice->toolTip().contains("no secret store"));
        }
    }
    iniSettings().setSocksProxyAddress("");
}

TEST_F(WindowSettings, DefaultsWhenNothingIsStored) {
    open();
    EXPECT_TRUE(panel().keepAwake->isChecked());
    EXPECT_EQ(panel().keepAwake->text(), "on");
    EXPECT_TRUE(panel().monthDay->isChecked());
    EXPECT_EQ(panel().finishedHours->value(), 24);
    EXPECT_TRUE(panel().noteFeedbackIndefinite->isChecked());
    EXPECT_EQ(panel().nightIntensity->value(), 0);
}

TEST_F(WindowSettings, DamagedNumbersFallBackToTheirDefaults) {
    // Written raw because the typed setter takes a number. Text that is no number gives the
    // default of 24 hours.
    storeRaw("JobStatusFinishedTimeout", "lots");
    // 99 is a number but too large: it comes out as 10 rather than as the default 0, so it is
    // limited, not dropped.
    storeRaw("nightModeIntensity", "99");
    open();
    EXPECT_EQ(panel().finishedHours->value(), 24);
    EXPECT_EQ(panel().nightIntensity->value(), 10);
}

TEST_F(WindowSettings, EachControlWritesItsSetting) {
    open();
    // Connected before the first change, so that each flip of the switch can be counted as exactly
    // one signal.
    QSignalSpy sleepRule(&state(), &AgentState::on_allow_os_sleep_during_job_activity_changed);
    panel().keepAwake->setChecked(false);
    EXPECT_TRUE(iniSettings().allow_os_sleep_during_job_activity());
    EXPECT_EQ(panel().keepAwake->text(), "off");
    EXPECT_EQ(sleepRule.count(), 1);
    panel().keepAwake->setChecked(true);
    EXPECT_FALSE(iniSettings().allow_os_sleep_during_job_activity());
    EXPECT_EQ(panel().keepAwake->text(), "on");
    EXPECT_EQ(sleepRule.count(), 2);

    struct Click {
        QAbstractButton *button;
        const char *key;
        const char *stored;
    };
    // The order matters: month/day and "indefinite" are checked at the start, so another button in
    // their group is clicked first. Otherwise clicking them would change nothing and there would
    // be no write to see.
    const Click clicks[] = {
        {panel().dayMonth, "uiDateFormat", "DD/MM"},
        {panel().monthDay, "uiDateFormat", "MM/DD"},
        {panel().noteFeedbackOff, "osNoteFeedback", "off"},
        {panel().noteFeedback10s, "osNoteFeedback", "10s"},
        {panel().noteFeedbackIndefinite, "osNoteFeedback", "indefinite"},
    };
    for (const Click &c : clicks) {
        SCOPED_TRACE(c.stored);
        c.button->click();
        EXPECT_TRUE(c.button->isChecked());
        EXPECT_EQ(raw(c.key), c.stored);
    }

    panel().finishedHours->setValue(3);
    // The slider counts hours and the setting holds seconds: 3 * 3600 = 10800.
    EXPECT_EQ(iniSettings().jobStatusFinishedTimeout(), 10800);
    EXPECT_EQ(panel().finishedCounter->text(), "3");
    panel().finishedHours->setValue(0);
    // Zero has to be stored as a real value. If it were left out, the next reading would find
    // nothing and show 24.
    EXPECT_EQ(raw("JobStatusFinishedTimeout"), "0");
    EXPECT_EQ(panel().finishedCounter->text(), "0");

    panel().nightIntensity->setValue(7);
    EXPECT_EQ(iniSettings().nightModeIntensity(), 7);
    // The veil follows the slider at once, with no reopening of the window.
    EXPECT_EQ(window->nightMode->intensity(), 7);
    // Everything went to the file.
    EXPECT_NE(iniText().find("nightModeIntensity"), std::string::npos);
}

TEST_F(WindowSettings, NightVeilDarkensButLetsClicksThrough) {
    iniSettings().setNightModeIntensity(10);
    Window &w = open();
    QApplication::processEvents();
    EXPECT_EQ(NightMode::veilColor(10), QColor(0, 0, 0, 130));
    EXPECT_EQ(NightMode::veilColor(0).alpha(), 0);
    EXPECT_EQ(w.nightMode->geometry(), w.centralWidget()->rect());
    // With this attribute Qt passes mouse events to what lies below and childAt() skips the
    // widget, which matters because the veil covers the whole central widget.
    EXPECT_TRUE(w.nightMode->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The control under a point is found beneath the veil.
    const QPoint settingsAt = w.settingsButton->mapTo(w.centralWidget(), w.settingsButton->rect().center());
    EXPECT_EQ(w.centralWidget()->childAt(settingsAt), w.settingsButton);

    // Black at alpha 130 over the picture: compare a pixel with and without.
    const QImage dark = w.grab().toImage();
    w.ensureSettingsPanel().nightIntensity->setValue(0);
    const QImage light = w.grab().toImage();
    const QPoint p(w.width() / 2, w.height() / 2);
    const QColor withVeil = dark.pixelColor(p), without = light.pixelColor(p);
    // Black at alpha 130 leaves 125/255 of each channel, so a red of 200 would become about 98.
    // The tolerance of 3 takes up rounding in the blending.
    EXPECT_NEAR(withVeil.red(), without.red() * (255 - 130) / 255.0, 3);
    EXPECT_NEAR(withVeil.blue(), without.blue() * (255 - 130) / 255.0, 3);
}

// A button opens its own panel and closes the other one; pressed again while its panel is open, it
// closes that panel and leaves both shut.
TEST_F(WindowSettings, PanelsOpenAndCloseEachOther) {
    Window &w = open();
    QTest::mouseClick(w.settingsButton, Qt::LeftButton);
    EXPECT_TRUE(w.settingsContainer->isVisible());
    EXPECT_FALSE(w.notesContainer->isVisible());
    QTest::mouseClick(w.noteButton, Qt::LeftButton);
    EXPECT_FALSE(w.settingsContainer->isVisible());
    EXPECT_TRUE(w.notesContainer->isVisible());
    QTest::mouseClick(w.settingsButton, Qt::LeftButton);
    EXPECT_TRUE(w.settingsContainer->isVisible());
    EXPECT_FALSE(w.notesContainer->isVisible());
    QTest::mouseClick(w.settingsButton, Qt::LeftButton);
    EXPECT_FALSE(w.settingsContainer->isVisible());
    EXPECT_FALSE(w.notesContainer->isVisible());

    // Where they drop: below the header, inside the right edge.
    QTest::mouseClick(w.noteButton, Qt::LeftButton);
    const QRect header = w.header->geometry();
    EXPECT_EQ(header.top(), 5);
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1: in a widget 800
    // wide, a right edge at 794 leaves a gap of 5.
    EXPECT_EQ(w.centralWidget()->width() - 1 - header.right(), 5);
    EXPECT_GT(w.notesContainer->y(), header.bottom());
    EXPECT_EQ(w.centralWidget()->width() - 1 - w.notesContainer->geometry().right(), 5);
    EXPECT_EQ(w.notePanel->width(), 300);
    EXPECT_EQ(w.notePanel->height(), 400);

    // A press on the bare page closes them and goes on to the window.
    QTest::mouseClick(w.homeTab, Qt::LeftButton, Qt::NoModifier, QPoint(w.homeTab->width() / 2, 3));
    EXPECT_FALSE(w.notesContainer->isVisible());
    QTest::mouseClick(w.settingsButton, Qt::LeftButton);
    // The second press uses another widget and the other panel, so closing is checked for both
    // panels and from two places.
    QTest::mouseClick(w.tabArea, Qt::LeftButton, Qt::NoModifier, QPoint(3, w.tabArea->height() / 2));
    EXPECT_FALSE(w.settingsContainer->isVisible());
}

TEST_F(WindowSettings, SelectedBackgroundIsShownAndStored) {
    // A single flat colour survives scaling unchanged, and the odd size tells this picture apart
    // from the built-in one.
    QImage picture(64, 40, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 30));
    // The folder has to exist before save(), which does not create it. Being separate from the
    // program folder, it also shows later that the dialog's starting place has moved.
    QDir().mkpath(dir_.file("pics"));
    const QString path = dir_.file("pics/My Sunset.png");
    ASSERT_TRUE(picture.save(path));
    Window &w = open();
    // This is the answer the replaced file dialog will give, so it must be set before the click.
    chosenFile = path;
    QTest::mouseClick(panel().backgroundSelect, Qt::LeftButton);
    ASSERT_EQ(fileDialogs.size(), 1u);
    EXPECT_EQ(fileDialogs[0].first, "Select image");
    EXPECT_EQ(fileDialogs[0].second, dir_.path());  // the program folder
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(iniSettings().customBg(), path.toStdString());
    // Shown without folder or extension, with the space in the name kept.
    EXPECT_EQ(panel().backgroundName->text(), "My Sunset");
    EXPECT_EQ(agent.images.pixmapBg.size(), QSize(64, 40));
    // An exact match is possible because the night intensity is 0 by default and the veil is then
    // fully transparent.
    EXPECT_EQ(w.grab().toImage().pixelColor(w.width() / 2, w.height() / 2), QColor(200, 30, 30));

    // The next dialog starts where the picture is; cancelling changes nothing.
    chosenFile.clear();
    // An empty chosenFile stands for a cancelled dialog.
    QTest::mouseClick(panel().backgroundSelect, Qt::LeftButton);
    EXPECT_EQ(fileDialogs[1].second, dir_.file("pics"));
    EXPECT_EQ(iniSettings().customBg(), path.toStdString());

    QTest::mouseClick(panel().backgroundReset, Qt::LeftButton);
    // Reset leaves the key in place with an empty value, unlike a key that was never written,
    // which raw() reports as nullopt.
    EXPECT_EQ(raw("customBg"), "");
    EXPECT_EQ(panel().backgroundName->text(), "default");
    EXPECT_EQ(agent.images.pixmapBg.size(), Images::backgroundSize);
}

TEST_F(WindowSettings, BackgroundThatDoesNotLoadIsReportedAndNotStored) {
    const QString path = dir_.file("notes.png");
    // The file exists and has a picture's extension, so the failure comes from decoding its
    // content and not from a missing file.
    testutil::writeFile(path, "this is not a picture");
    Window &w = open();
    // A pixmap's cache key changes when it is replaced or altered, so an equal key afterwards
    // shows that the old background was left alone.
    const qint64 before = agent.images.pixmapBg.cacheKey();
    chosenFile = path;
    QTest::mouseClick(panel().backgroundSelect, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Vantorell Agent");
    EXPECT_EQ(boxes[0].text, "Could not load the selected image\n\n");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    // Nullopt means that the key was not written at all, not even as an empty value.
    EXPECT_EQ(raw("customBg"), std::nullopt);
    EXPECT_EQ(panel().backgroundName->text(), "default");
    EXPECT_EQ(agent.images.pixmapBg.cacheKey(), before);
    (void)w;
}

TEST_F(WindowSettings, AccountSwitchRestartsUnderTheChosenId) {
    open();
    EXPECT_EQ(panel().guidSwitch->text(), "Switch");
    QSignalSpy restarts(&restartScheduler(), &RestartScheduler::on_should_restart);

    // Closed without a choice.
    QTest::mouseClick(panel().guidSwitch, Qt::LeftButton);
    // The popup did open, but with no ID chosen there must be no restart.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(restarts.count(), 0);

    testutil::LogCapture logs;
    // The hook acts as the user inside the popup by filling in restart_guid, which the switch then
    // takes as the choice. The null check leaves just this lambda, before the pointer is used.
    onDialog = [](QDialog &d) {
        auto *popup = dynamic_cast<GuidSwitchPopup *>(&d);
        ASSERT_NE(popup, nullptr);
        popup->restart_guid = "NEWGUID42";
    };
    QTest::mouseClick(panel().guidSwitch, Qt::LeftButton);
    EXPECT_EQ(dialogs.size(), 2u);
    // The new ID must be in the state as well as the restart being asked for, or the agent would
    // come back under the old one.
    EXPECT_EQ(state().bareAgentGuid(), std::optional<std::string>("NEWGUID42"));
    EXPECT_EQ(restarts.count(), 1);
    EXPECT_TRUE(logs.contains("Agent restarting now due to GUID switch"));
}

TEST_F(WindowSettings, RunAtStartupRowOnWindowsFollowsTheRegistry) {
    platform::StubPlatform windows('\\');
    // Must come before the panel is built, since the constructor decides whether the startup row
    // exists.
    platform::setCurrent(&windows);
    {
        SettingsPanel panel(*agent.farm, agent.state, agent.restart, agent.guids, agent.kit(), false);
        ASSERT_NE(panel.runAtStartup, nullptr);
        EXPECT_FALSE(panel.runAtStartup->isChecked());  // nothing in the registry
        EXPECT_EQ(panel.runAtStartup->text(), "off");
        EXPECT_EQ(panel.noteFeedbackLabel->toolTip(),
                  "Controls the window flashing in the taskbar when the agent receives a new notification");

        testutil::LogCapture logs;
        std::vector<std::string> started;
        // Replaces the real launch, so no other program is started. A result of 0 counts as
        // refused, and the list records each attempt.
        panel.startElevatedSelfCopy = [&](const std::string &program) -> long long {
            started.push_back(program);
            return 0;  // refused
        };
        panel.runAtStartup->setChecked(true);
        EXPECT_EQ(panel.runAtStartup->text(), "on");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_TRUE(logs.contains("Running copy of self to change run at startup \"" + windows.programPath() + "\""));
        EXPECT_TRUE(logs.contains("Self copy not started"));
        // The label says "on" first and the box is put back a little later from a timer, so the
        // test has to let events run until then.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.runAtStartup->isChecked(); }, 5000));
        EXPECT_EQ(panel.runAtStartup->text(), "off");
        EXPECT_TRUE(logs.contains("Resetting \"does run at startup\" checkbox UI to mirror actual state"));

        // Any result other than 0 would do as a successful start here; the registry itself stays
        // as it was.
        panel.startElevatedSelfCopy = [](const std::string &) -> long long { return 42; };
        panel.runAtStartup->setChecked(true);
        // A reset would come on a 1 ms timer: one started now fires after it.
        bool fence = false;
        QTimer::singleShot(1, [&] { fence = true; });
        // Waiting for the fence gives an unwanted reset its chance to fire. Without it, the box
        // would be found checked simply because no timer had run yet.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fence; }, 5000));
        EXPECT_TRUE(logs.contains("Self copy started successfully"));
        EXPECT_TRUE(panel.runAtStartup->isChecked());

        // Unchecking to what the registry already says starts nothing.
        started.clear();
        // The previous replacement recorded nothing, so a recording one is needed to show that no
        // copy is started.
        panel.startElevatedSelfCopy = [&](const std::string &program) -> long long {
            started.push_back(program);
            return 42;
        };
        // The stub's registry still has no entry, so unchecked already matches it and there is
        // nothing to change.
        panel.runAtStartup->setChecked(false);
        EXPECT_TRUE(started.empty());
        EXPECT_EQ(panel.runAtStartup->text(), "off");
    }
    // The stub is a local object, so it is withdrawn before it goes out of scope. The inner braces
    // make sure the panel built on it is gone first.
    platform::setCurrent(nullptr);
}
