// Login against the reference farm (verified, refused, no answer), the proxy
// fields, giving up, and the saved ID list with its switcher.
#include "login_env.h"

#include "ui/login/GuidSwitchPopup.h"
#include "ui/login/LoginPopup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLayout>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace logintest;
using ::testing::HasSubstr;
using tractortest::eventually;

namespace {
// The farm's answer comes later: waits for it.
template <typename Dialog>
void settled(Dialog &d) {
    // qWaitFor runs the event loop until the check is over, since the answer arrives through
    // events. After 30000 ms it gives up: the failure is recorded and the test goes on. Any type
    // with checking() fits, so the login dialog and the ID switcher share this.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d.checking(); }, 30000));
}
}  // namespace

namespace {

// Twenty digits, the shortest length that the message below allows.
const std::string Valid = "12345678901234567890";
const QString InvalidEntry =
    "*** Invalid entry ***\nAn agent ID has 20 to 25 digits: check it against your welcome email.";

// Sends key presses instead of calling setText(), so the field's own input rules filter each
// character as they would for a user. Clearing first matters when a field is filled twice; an
// empty text just leaves the field empty.
void typeInto(QLineEdit *edit, const QString &text) {
    edit->clear();
    QTest::keyClicks(edit, text);
}

// Runs `drive` on the modal dialog once `run` has shown it.
template <typename Dialog, typename F>
void whenShown(F drive) {
    // The zero timer fires only when an event loop runs, which here is the loop inside the popup's
    // run(). So whenShown() has to be called before run(), which blocks until the dialog closes.
    // The lambda keeps its own copy of `drive`, because whenShown() has returned by then.
    QTimer::singleShot(0, [drive] {
        auto *d = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        drive(*d);
    });
}

}  // namespace

TEST(LoginDialogTest, OutcomesAgainstTheFarm) {
    struct Case {
        std::string id;
        QString message;
        QString next;
        bool loggedIn;
    };
    // The two refusals differ: one ID has the right length but is not accepted, the other has only
    // 5 digits. Both must give the same text and offer a retry.
    const Case cases[] = {
        {Valid, "Account verified", "OK", true},
        {"11111111111111111111", "Account verified", "OK", true},  // "Suspended" still logs in
        {"22222222222222222222", InvalidEntry, "Retry", false},
        {"12345", InvalidEntry, "Retry", false},
    };
    WithFarm env;
    // Each case gets a new dialog but shares one farm, tractor and login state, so the end of the
    // loop body has to undo what the case left behind.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        LoginDialog dialog(env.tractor(), env.state, env.kit());
        typeInto(dialog.guidEdit, QString::fromStdString(c.id));
        dialog.validate();
        settled(dialog);
        EXPECT_EQ(dialog.message->text(), c.message);
        EXPECT_EQ(dialog.nextButton->text(), c.next);
        EXPECT_EQ(dialog.isVerified(), c.loggedIn);
        EXPECT_EQ(dialog.cancelButton->isEnabled(), !c.loggedIn);
        // The dialog is neither shown nor run here; accepting it still sets result(), which is
        // enough to see that it closed itself with success.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.loggedIn) << "a verified account needs no second click";
        // A refused ID must leave no value at all, not an empty string. The next check wants the
        // stored settings to agree with the state in both outcomes.
        EXPECT_EQ(env.state.bareAgentGuid(), c.loggedIn ? std::optional<std::string>(c.id) : std::nullopt);
        EXPECT_EQ(iniSettings().agentGuid(), env.state.bareAgentGuid());
        if (c.loggedIn) {
            EXPECT_TRUE(env.tractor().is_running());
            EXPECT_EQ(env.state.agentGuid(), c.id + "-workstation");
        } else {
            // Stopping goes on in the background after the refusal is shown, so this polls instead
            // of checking once.
            EXPECT_TRUE(eventually([&] { return !env.tractor().is_running(); })) << "the tractor is stopping";
        }
        // Stop, wait for the end, then forget the ID, so the next case starts from nothing. The
        // third case expects no ID right after the second has logged one in.
        env.tractor().start_stopping();
        env.tractor().join();
        env.state.setBareAgentGuid(std::nullopt);
    }
}

TEST(LoginDialogTest, RetryAfterARefusalStartsANewTractor) {
    WithFarm env;
    LoginDialog dialog(env.tractor(), env.state, env.kit());
    typeInto(dialog.guidEdit, "12345");
    dialog.validate();
    settled(dialog);
    ASSERT_EQ(dialog.nextButton->text(), "Retry");
    // typeInto() empties the field first. Otherwise the rejected 5 digits and these 20 would make
    // 25, which still fits the field but is another ID.
    typeInto(dialog.guidEdit, QString::fromStdString(Valid));
    dialog.validate();
    settled(dialog);
    EXPECT_EQ(dialog.message->text(), "Account verified");
    EXPECT_TRUE(env.tractor().is_running());
    // The farm's own log proves that the second attempt reached it, under the ID with the
    // "-workstation" suffix and not the bare one.
    EXPECT_TRUE(env.farm.logged("iam " + Valid + "-workstation")) << env.farm.log();
}

TEST(LoginDialogTest, NoAnswerFromTheFarm) {
    LoginEnv env;  // nothing listens on the farm's port
    LoginDialog dialog(env.tractor(), env.state, env.kit());
    typeInto(dialog.guidEdit, QString::fromStdString(Valid));
    dialog.validate();
    settled(dialog);
    // Silence is told apart from a refusal: the text does not blame the ID. Still, nothing is
    // kept, neither in the state nor in the settings.
    EXPECT_EQ(dialog.message->text(), "Unable to verify your account");
    EXPECT_EQ(dialog.nextButton->text(), "Retry");
    EXPECT_FALSE(env.state.bareAgentGuid());
    EXPECT_FALSE(iniSettings().agentGuid());
}

TEST(LoginDialogTest, ProxyFieldsAreCheckedBeforeAnyRequest) {
    LoginEnv env;
    LoginDialog dialog(env.tractor(), env.state, env.kit());
    // The dialog must really be shown here: isVisible() is false for every child of a hidden
    // window, so the later check that the fields unfold could not pass.
    dialog.show();
    EXPECT_FALSE(dialog.proxyBox->isChecked());
    for (QLineEdit *e : {dialog.proxyAddress, dialog.proxyPort, dialog.proxyUsername, dialog.proxyPassword})
        EXPECT_FALSE(e->isEnabled());
    EXPECT_FALSE(dialog.proxyFields->isVisible()) << "folded away until asked for";
    // Taken before the box is ticked, as the base for the growth check below.
    const int folded = dialog.height();
    EXPECT_EQ(dialog.proxyPassword->echoMode(), QLineEdit::Password);
    dialog.proxyBox->setChecked(true);
    for (QLineEdit *e : {dialog.proxyAddress, dialog.proxyPort, dialog.proxyUsername, dialog.proxyPassword})
        EXPECT_TRUE(e->isEnabled());
    EXPECT_TRUE(dialog.proxyFields->isVisible());
    EXPECT_GT(dialog.height(), folded) << "the dialog grows to show them";
    typeInto(dialog.guidEdit, QString::fromStdString(Valid));

    // Spaces alone count as no address.
    typeInto(dialog.proxyAddress, "   ");
    dialog.validate();
    settled(dialog);
    EXPECT_EQ(dialog.message->text(), "SOCKS5 proxy address required");

    // With the address filled in, the check moves on to the empty port. The address is good by
    // now, yet it must not be stored while the port is missing, as the last check of this group
    // shows.
    typeInto(dialog.proxyAddress, " proxy.example.lan ");
    dialog.validate();
    settled(dialog);
    EXPECT_EQ(dialog.message->text(), "SOCKS5 proxy port required");
    EXPECT_FALSE(env.tractor().is_running()) << "no farm request";
    EXPECT_FALSE(env.state.bareAgentGuid());
    EXPECT_EQ(iniSettings().socksProxyAddress(), "");

    // The fields take what they are meant to: digits only, five at most.
    typeInto(dialog.proxyPort, "10a8080x");
    // The letter is dropped and typing goes on: the digits are 1, 0, 8, 0, 8, 0, and the sixth no
    // longer fits.
    EXPECT_EQ(dialog.proxyPort->text(), "10808");
    // Without "ab" this is 29 digits; the field keeps the first 25 and drops the last four.
    typeInto(dialog.guidEdit, "12ab345678901234567890123456789");
    EXPECT_EQ(dialog.guidEdit->text(), "1234567890123456789012345");
}

TEST(LoginDialogTest, ProxySettingsAreStoredAndHandedToTheSockets) {
    LoginEnv env;
    LoginDialog dialog(env.tractor(), env.state, env.kit());
    dialog.proxyBox->setChecked(true);
    // The spaces around the address and the user name must be gone in what is stored.
    typeInto(dialog.proxyAddress, " 127.0.0.1 ");
    typeInto(dialog.proxyPort, "9");
    typeInto(dialog.proxyUsername, " me ");
    typeInto(dialog.guidEdit, QString::fromStdString(Valid));
    dialog.validate();  // nothing answers through that proxy
    settled(dialog);
    EXPECT_EQ(dialog.message->text(), "Unable to verify your account");
    // The settings are stored although the verification failed, so a user need not type them again
    // for the next try.
    EXPECT_EQ(iniSettings().socksProxyAddress(), "127.0.0.1");
    EXPECT_EQ(iniSettings().socksProxyPort(), 9);
    EXPECT_EQ(iniSettings().socksProxyUsername(), "me");
    EXPECT_EQ(SocksProxy::current().Address, "127.0.0.1");
    EXPECT_EQ(SocksProxy::current().Port, 9);

    // Unticking alone is not what is tested: validate() runs again, and after it the stored
    // address is empty, the port is 0 and the sockets' proxy is off.
    dialog.proxyBox->setChecked(false);
    dialog.validate();
    settled(dialog);
    EXPECT_EQ(iniSettings().socksProxyAddress(), "");
    EXPECT_EQ(iniSettings().socksProxyPort(), 0);
    EXPECT_FALSE(SocksProxy::current().enabled());
}

// Without a secret store the proxy password holds for this run only: the
// dialog says so (and only then, and only when there is a password).
TEST(LoginDialogTest, APasswordThatCannotBeKeptIsSaidToBeForThisRunOnly) {
    struct Case {
        const char *what;
        bool storeFails;
        QString password;
        bool told;
    };
    // The notice needs both a failing store and a password; the second and third cases each lack
    // one of the two.
    const Case cases[] = {
        {"no store", true, "secret", true}, {"a store", false, "secret", false}, {"no password", true, "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoginEnv env;
        LoginDialog dialog(env.tractor(), env.state, env.kit());
        // Replaces the dialog's own question about the store, so the result does not depend on the
        // machine running the test. The lambda refers to `c`, which outlives the dialog.
        dialog.passwordForThisRunOnly = [&] { return c.storeFails; };
        dialog.proxyBox->setChecked(true);
        typeInto(dialog.proxyAddress, "127.0.0.1");
        typeInto(dialog.proxyPort, "9");
        typeInto(dialog.proxyPassword, c.password);
        typeInto(dialog.guidEdit, QString::fromStdString(Valid));
        dialog.validate();
        settled(dialog);
        // isHidden() tells whether the notice itself was hidden. isVisible() would be false in
        // each case, because the dialog is not shown.
        EXPECT_EQ(!dialog.storeNotice->isHidden(), c.told);
        if (c.told) {
            EXPECT_TRUE(dialog.storeNotice->text().contains("kept for this run only"));
            // The notice can wrap, so the height needed depends on the width. A dialog lower than
            // its layout asks for would cut text off.
            EXPECT_GE(dialog.height(), dialog.layout()->totalHeightForWidth(dialog.width()));
        }
        // A second pass without the proxy, so that its settings do not carry over into the next
        // case.
        dialog.proxyBox->setChecked(false);
        dialog.validate();
        settled(dialog);
    }
}

TEST(LoginPopupTest, CancelEndsWithTheTractorStopped) {
    LoginEnv env;
    whenShown<LoginDialog>([](LoginDialog &d) {
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.windowTitle(), "Vantorell");
        d.cancelButton->click();
    });
    EXPECT_FALSE(LoginPopup(env.tractor(), env.state, env.kit()).run());
    // Checked at once, without eventually(): when run() returns false the tractor must already
    // have stopped.
    EXPECT_FALSE(env.tractor().is_running());
}

TEST(LoginPopupTest, AVerifiedAccountLogsInWithOneClick) {
    WithFarm env;
    whenShown<LoginDialog>([](LoginDialog &d) {
        typeInto(d.guidEdit, QString::fromStdString(Valid));
        d.nextButton->click();
        // This waits inside the dialog's own modal loop. run() returns only after this function is
        // done, even though the verification has closed the dialog by then.
        settled(d);
        EXPECT_EQ(d.message->text(), "Account verified");
        EXPECT_FALSE(d.isVisible()) << "closed by the verification itself";
    });
    EXPECT_TRUE(LoginPopup(env.tractor(), env.state, env.kit()).run());
    EXPECT_TRUE(env.tractor().is_running());
    EXPECT_EQ(iniSettings().agentGuid(), Valid);
}

TEST(LoginPopupTest, RefusedThenClosedIsNoLogin) {
    WithFarm env;
    whenShown<LoginDialog>([](LoginDialog &d) {
        typeInto(d.guidEdit, "12345");
        d.nextButton->click();
        // Closes without waiting for the answer, so the popup has to cope with a check that may
        // still be under way.
        d.close();
    });
    EXPECT_FALSE(LoginPopup(env.tractor(), env.state, env.kit()).run());
    EXPECT_FALSE(env.tractor().is_running());
}

// ---- saved IDs ------------------------------------------------------------------

TEST(AllGuidsTest, LoadSaveAndNames) {
    struct Case {
        const char *stored;  // absent: unset
        std::vector<std::pair<QString, QString>> loaded;
    };
    // Unset, an empty list and unreadable text all fall back to the current ID, named "main". In a
    // readable list, elements that are not pairs are dropped one by one, while a pair of empty
    // strings stays as an empty row.
    const Case cases[] = {
        {nullptr, {{"555", "main"}}},
        {"[]", {{"555", "main"}}},
        {R"([["555", "desk"], ["", ""], ["777", ""]])", {{"555", "desk"}, {"", ""}, {"777", ""}}},
        {"not json", {{"555", "main"}}},
        {R"([["555", "desk"], ["lonely"], 7])", {{"555", "desk"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "unset");
        LoginEnv env;
        env.state.setBareAgentGuid(std::string("555"));
        if (c.stored) iniSettings().set_all_guids(c.stored);
        env.guids.load();
        std::vector<std::pair<QString, QString>> got;
        for (const auto &e : env.guids.entries) got.emplace_back(e.guid, e.name);
        EXPECT_EQ(got, c.loaded);
    }

    LoginEnv env;
    env.state.setBareAgentGuid(std::string("777"));
    env.guids.entries = {{"555", "desk"}, {"", ""}, {"777", ""}};
    EXPECT_EQ(env.guids.current_name(), "777") << "an empty name shows the ID";
    // The empty row is not counted: three entries, two IDs.
    EXPECT_EQ(env.guids.valid_count(), 2);
    env.guids.save();
    EXPECT_EQ(env.storedGuids(), R"([["555","desk"],["",""],["777",""]])");
    env.state.setBareAgentGuid(std::string("555"));
    EXPECT_EQ(env.guids.current_name(), "desk");
    env.state.setBareAgentGuid(std::string("999"));
    // An ID that is not in the list has no name, unlike a listed one with an empty name, which
    // shows its ID.
    EXPECT_EQ(env.guids.current_name(), "");
}

TEST(AllGuidsTest, FarmClearLeavesOnlyTheCurrentIdAsMain) {
    LoginEnv env;
    env.state.setBareAgentGuid(std::string("777"));
    env.guids.entries = {{"555", "desk"}, {"777", "laptop"}, {"", ""}};
    env.guids.clear_to_current();
    ASSERT_EQ(env.guids.entries.size(), 1u);
    // Stored without a call to save(). The current entry also loses its own name, "laptop"
    // becoming "main".
    EXPECT_EQ(env.storedGuids(), R"([["777","main"]])");
}

// ---- the ID switcher --------------------------------------------------------------

TEST(GuidSwitchPopupTest, ShowsFiveRowsAndOnlyOtherIdsCanBeUsed) {
    LoginEnv env;
    env.state.setBareAgentGuid(std::string("100"));
    // Seven entries, 100 to 106, named n0 to n6: two more than the popup has rows.
    for (int i = 0; i < 7; ++i) env.guids.entries.push_back({QString::number(100 + i), "n" + QString::number(i)});
    {
        GuidSwitchPopup popup(env.tractor(), env.guids, env.kit());
        EXPECT_EQ(popup.windowTitle(), "Vantorell ID Switcher");
        EXPECT_EQ(popup.width(), 640);
        ASSERT_EQ(popup.rows.size(), 5u);
        EXPECT_TRUE(popup.rows[0].restartAs->isHidden()) << "the current ID";
        EXPECT_TRUE(popup.rows[0].remove->isHidden());
        EXPECT_FALSE(popup.rows[1].restartAs->isHidden());
        EXPECT_FALSE(popup.guidEdit->isEnabled()) << "no empty row";
        EXPECT_FALSE(popup.checkButton->isEnabled());
        EXPECT_EQ(popup.guidEdit->placeholderText(), "Please enter a valid agent ID (a 20+ digit number)");
        popup.closeButton->click();
    }
    // Closing stores the rows as shown, so 105 and 106 are no longer in the list.
    EXPECT_EQ(env.storedGuids(), R"([["100","n0"],["101","n1"],["102","n2"],["103","n3"],["104","n4"]])");

    env.guids.entries = {{"100", "main"}};
    GuidSwitchPopup popup(env.tractor(), env.guids, env.kit());
    ASSERT_EQ(popup.rows.size(), 5u) << "padded with empty rows";
    EXPECT_FALSE(popup.rows[1].name->isEnabled());
    EXPECT_TRUE(popup.rows[1].restartAs->isHidden());
    // An ID can be entered only while there is an empty row to take it; here four of the five are
    // empty.
    EXPECT_TRUE(popup.guidEdit->isEnabled());
}

TEST(GuidSwitchPopupTest, RemoveRenameAndRestartAs) {
    LoginEnv env;
    env.state.setBareAgentGuid(std::string("100"));
    env.guids.entries = {{"100", "main"}, {"200", "other"}, {"300", "third"}};
    {
        GuidSwitchPopup popup(env.tractor(), env.guids, env.kit());
        popup.rows[1].remove->click();
        // Removing empties the row in place and moves nothing up, so "300" keeps index 2 here and
        // in the second popup below.
        EXPECT_EQ(popup.rows[1].guid->text(), "");
        EXPECT_FALSE(popup.rows[1].name->isEnabled());
        EXPECT_TRUE(popup.rows[1].restartAs->isHidden());
        popup.rows[2].name->setText("renamed");
        popup.closeButton->click();
    }
    // Three entries went in and five come out: the padding rows are stored too. The new name is
    // picked up on closing.
    EXPECT_EQ(env.storedGuids(), R"([["100","main"],["",""],["300","renamed"],["",""],["",""]])");

    GuidSwitchPopup popup(env.tractor(), env.guids, env.kit());
    popup.rows[2].restartAs->click();
    EXPECT_EQ(popup.restart_guid, "300");
    EXPECT_FALSE(popup.isVisible());
}

TEST(GuidSwitchPopupTest, CheckIdWithoutTheFarm) {
    LoginEnv env;
    env.state.setBareAgentGuid(std::string("100"));
    env.guids.entries = {{"100", "main"}, {"200", "other"}};
    GuidSwitchPopup popup(env.tractor(), env.guids, env.kit());
    EXPECT_TRUE(popup.status->isHidden());
    popup.checkId();
    settled(popup);
    EXPECT_EQ(popup.status->text(), "That ID is invalid");
    EXPECT_FALSE(popup.status->isHidden());
    // "200" is far too short for an agent ID, yet the answer is that it is saved: the list is
    // looked at before the ID is judged invalid.
    typeInto(popup.guidEdit, "200");
    popup.checkId();
    settled(popup);
    EXPECT_EQ(popup.status->text(), "That ID is already saved");
    EXPECT_FALSE(env.tractor().is_running()) << "the farm was not asked";
}

TEST(GuidSwitchPopupTest, CheckIdAgainstTheFarm) {
    WithFarm env;
    env.state.setBareAgentGuid(Valid);
    // The test starts the tractor itself, since this popup is used while already logged in.
    env.tractor().start();
    env.guids.entries = {{QString::fromStdString(Valid), "main"}};
    GuidSwitchPopup popup(env.tractor(), env.guids, env.kit());

    typeInto(popup.guidEdit, "22222222222222222222");
    popup.checkId();
    settled(popup);
    EXPECT_EQ(popup.status->text(), "That ID is invalid");

    typeInto(popup.guidEdit, "33333333333333333333");
    popup.checkId();
    settled(popup);
    EXPECT_TRUE(popup.status->isHidden()) << popup.status->text().toStdString();
    // The accepted ID lands in the first empty row. It is stored straight away with an empty name,
    // before the popup is closed.
    EXPECT_EQ(popup.rows[1].guid->text(), "33333333333333333333");
    EXPECT_TRUE(popup.rows[1].name->isEnabled());
    EXPECT_FALSE(popup.rows[1].restartAs->isHidden());
    EXPECT_EQ(popup.guidEdit->text(), "");
    EXPECT_THAT(env.storedGuids(), HasSubstr("[\"33333333333333333333\",\"\"]"));

    env.farm.stop();
    env.tractor().start_stopping();
    // The old run must have ended before start() is called again; the new one then finds no farm,
    // and the popup must say so instead of calling the ID invalid.
    env.tractor().join();
    env.tractor().start();  // nothing answers any more
    typeInto(popup.guidEdit, "44444444444444444444");
    popup.checkId();
    settled(popup);
    EXPECT_EQ(popup.status->text(), "Could not contact farm");
}
