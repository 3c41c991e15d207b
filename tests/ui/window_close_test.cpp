// Closing the window where nothing could bring it back (no tray icon, no
// Dock): the user chooses to quit or to keep the agent running.
#include "window_env.h"

#include <QAbstractButton>
#include <QSignalSpy>

using namespace vantorell;

namespace {
// Adds nothing to the shared environment; it gives these tests a suite name of their own.
class WindowClose : public windowtest::WindowEnv {};
}  // namespace

TEST_F(WindowClose, WithNoWayBackTheUserChoosesToQuitOrKeepRunning) {
    struct Case {
        const char *what;
        int answer;
        // For "quit", closed is false: that answer is expected to emit the quit signal and leave
        // the window showing.
        bool closed, quits;
    };
    const Case cases[] = {
        {"keep running", QMessageBox::No, true, false},
        {"quit", QMessageBox::Yes, false, true},
        {"cancel", QMessageBox::Cancel, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Window &w = open();
        w.closingLeavesNoWayBack = [] { return true; };
        QStringList buttons;
        QString text;
        // Replaces the recorder that SetUp installed, so the text and the buttons are kept here
        // and the answer comes from the case.
        agent.desktop.execBox = [&](QMessageBox &box) {
            text = box.text();
            for (QAbstractButton *b : box.buttons()) buttons << b->text();
            return c.answer;
        };
        QSignalSpy quit(&state(), &AgentState::onQuitClicked);
        w.close();
        QApplication::processEvents();
        EXPECT_TRUE(text.contains("Quit the Vantorell Agent, or keep it running without a window?"))
            << text.toStdString();
        EXPECT_TRUE(buttons.contains("Quit"));
        EXPECT_TRUE(buttons.contains("Keep running"));
        // The pointer turns null when the window is destroyed, so a hidden and a deleted window
        // both count as closed.
        EXPECT_EQ(window.isNull() || !window->isVisible(), c.closed);
        EXPECT_EQ(quit.count(), c.quits ? 1 : 0);
        // open() overwrites the pointer without deleting the earlier window. Deleting null is
        // harmless if the window has already gone.
        delete window.data();
    }
}

TEST_F(WindowClose, WithATrayOrWhenTheAgentClosesItNothingIsAsked) {
    int asked = 0;
    agent.desktop.execBox = [&](QMessageBox &) {
        ++asked;
        // Cancel would keep the window open, so an unwanted question would fail the visibility
        // check as well as the count.
        return int(QMessageBox::Cancel);
    };
    Window &tray = open();
    tray.closingLeavesNoWayBack = [] { return false; };
    tray.close();
    QApplication::processEvents();
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    delete window.data();

    Window &quitting = open();
    quitting.closingLeavesNoWayBack = [] { return true; };
    // The no-way-back answer stays true, so this flag alone must keep the question from being
    // asked.
    quitting.closingForQuit = true;
    quitting.close();
    QApplication::processEvents();
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    EXPECT_EQ(asked, 0);
}
