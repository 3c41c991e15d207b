// The home tab: news and the beta offer, the about box, the support e-mail
// and the buttons' addresses.
#include "window_env.h"

#include "core/platform/stub/StubPlatform.h"
#include "ui/home/HomeTab.h"
#include "updates/News.h"
#include "updates/Versions.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

// Runs a HomeTab whose callbacks are wired to plain fixture fields, so a test sets a field,
// triggers a refresh or a click, and then reads the news column or a counter. Articles and version
// numbers live in shared objects reached through news() and versions(). Changing them does not
// redraw the tab: a test calls fillNews() or emits the news signals by hand. Addresses the tab
// opens end up in opened, and message boxes in boxes. Version numbers are saved before each test
// and put back after it, because they outlive the fixture.
class HomeTabTest : public WindowEnv {
protected:
    void SetUp() override {
        WindowEnv::SetUp();
        // Copied after the base set-up, so TearDown restores the versions as WindowEnv left them.
        savedVersions_ = std::make_unique<Versions>(versions());
    }
    void TearDown() override {
        // The tab goes first, while the agent parts it was built from still exist. If a test ends
        // before make(), home is null and the delete does nothing.
        delete home;
        versions() = *savedVersions_;
        WindowEnv::TearDown();
    }

    // The callbacks are set before fillNews() because the column depends on them: betaAvailable
    // decides whether the offer heads it, newsUnavailable which text stands in for missing
    // articles. The tab is then sized and shown, since the scroll bar test needs a real layout.
    HomeTab &make() {
        home = new HomeTab(agent.parts());
        home->isNewerBetaAvailable = [this] { return betaAvailable; };
        // Clearing the flag here makes the offer a one-time thing: the refill after a started
        // download finds no beta to offer.
        home->startBetaDownload = [this] {
            ++betaDownloads;
            betaAvailable = false;
        };
        home->packSupportFiles = [this] { ++packs; };
        // Answers within the same call, so the support mail is already in opened when the mouse
        // click returns.
        home->currentJobNames = [this](auto then) { then(jobNames); };
        home->isNewsUnavailable = [this] { return newsUnavailable; };
        // Read at each call, which lets one test change update between two about boxes.
        home->updateStatus = [this] { return update; };
        home->restartNow = [this] { ++restarts; };
        home->fillNews();
        home->resize(1024, 700);
        home->show();
        QApplication::processEvents();
        return *home;
    }

    // What the news column shows, top to bottom.
    QStringList newsTexts() const {
        QStringList texts;
        QLayout *column = home->newsArea->layout;
        for (int i = 0; i < column->count(); ++i) {
            QWidget *w = column->itemAt(i)->widget();
            // Articles and the beta rows are buttons that carry their text in an inner label,
            // while a placeholder such as "Updating news..." is a bare label. Layout items without
            // a widget give null, fail both casts and are skipped.
            if (auto *article = qobject_cast<ArticleButton *>(w))
                texts << article->label->text();
            else if (auto *label = qobject_cast<QLabel *>(w))
                texts << label->text();
        }
        return texts;
    }

    // Owned by the fixture: make() allocates it and TearDown deletes it, so call make() once per
    // test. A second call would lose the first tab.
    HomeTab *home = nullptr;
    bool betaAvailable = false;
    int betaDownloads = 0;
    int packs = 0;
    bool newsUnavailable = false;
    UpdateStatus update;
    int restarts = 0;
    // Unset and an empty set are different inputs, although the support text ends in "None" for
    // both.
    std::optional<std::set<std::string>> jobNames;
    std::unique_ptr<Versions> savedVersions_;
};

// An empty url is allowed and gives an article that can be read but opens nothing.
NewsArticle article(const std::string &text, const std::string &url) {
    NewsArticle a;
    a.text = text;
    a.url = url;
    return a;
}

}  // namespace

TEST_F(HomeTabTest, WithoutNewsItSaysItIsUpdatingWithTheBetaOfferAbove) {
    // A beta number alone makes no offer, as the first check shows; the callback has to say yes as
    // well. The number is shown with two decimals, so 4.2 becomes "4.20".
    versions().beta.setNumber(4.2);
    make();
    EXPECT_EQ(newsTexts(), QStringList{"Updating news..."});
    betaAvailable = true;
    home->fillNews();
    EXPECT_EQ(newsTexts(), QStringList({"<font color=white><b>Click to download beta 4.20", "Updating news..."}));
    EXPECT_TRUE(home->isBetaShown);
}

TEST_F(HomeTabTest, NewsThatCouldNotBeFetchedSaySoUntilACheckSucceeds) {
    make();
    EXPECT_EQ(newsTexts(), QStringList{"Updating news..."});
    newsUnavailable = true;
    emit news().onAvailabilityChanged();
    EXPECT_EQ(newsTexts(), QStringList{"News is unavailable right now"});

    // Cached articles stay shown when a check fails.
    news().articles = {article("Cached", "https://news.test/1")};
    // newsUnavailable is still true here, so this proves that articles win over the "unavailable"
    // text.
    emit news().onArticlesChanged();
    EXPECT_EQ(newsTexts(), QStringList{"Cached"});

    // Both changes are made before the single signal, so the refill sees no articles and no
    // failure, which brings back the "Updating" text.
    news().articles.clear();
    newsUnavailable = false;
    emit news().onAvailabilityChanged();
    EXPECT_EQ(newsTexts(), QStringList{"Updating news..."});
}

TEST_F(HomeTabTest, TheNewsScrollBarShowsOnlyWhenThereIsMoreToSee) {
    news().articles = {article("One", "https://news.test/1")};
    make();
    EXPECT_FALSE(home->newsArea->verticalScrollBar()->isVisible());
    // Twelve more make thirteen articles, enough to outgrow the tab's height of 700 pixels.
    for (int i = 0; i < 12; ++i) news().articles.push_back(article("More news " + std::to_string(i), ""));
    emit news().onArticlesChanged();
    // The bar follows the layout, which settles in posted events.
    EXPECT_TRUE(QTest::qWaitFor([&] { return home->newsArea->verticalScrollBar()->isVisible(); }, 5000));
}

TEST_F(HomeTabTest, AnArticleWithoutAnAddressOpensNothing) {
    news().articles = {article("Only to read", "")};
    make();
    auto *button = qobject_cast<ArticleButton *>(home->newsArea->layout->itemAt(0)->widget());
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(HomeTabTest, AboutBoxTellsTheUpdateStateAndOffersWhatItAllows) {
    versions().beta.setNumber(4.2);
    betaAvailable = true;
    make();
    // The button the user presses, by its text; none: OK.
    QString press;
    QStringList buttons;
    bool escapeIsOk = false;
    // Stands in for running the box: it records what the box shows, clicks the button whose text
    // equals press, and returns at once so that the test does not block.
    agent.desktop.execBox = [&](QMessageBox &box) {
        boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.textFormat() == Qt::RichText});
        // The null check matters: without it, a box with neither an escape button nor an OK button
        // would compare two null pointers and pass.
        escapeIsOk = box.escapeButton() && box.escapeButton() == box.button(QMessageBox::Ok);
        buttons.clear();
        for (QAbstractButton *b : box.buttons()) {
            buttons << b->text();
            if (b->text() == press) b->click();
        }
        // OK is returned even when another button was clicked, so a download or restart has to
        // follow from the click itself, not from this result.
        return int(QMessageBox::Ok);
    };

    update = update_status(versions(), VersionCheck::succeeded, nullptr, std::nullopt, true);
    press = "Download beta 4.20";
    home->showAbout();
    EXPECT_TRUE(boxes.back().text.contains("Beta version 4.20 is available.<p>"));
    EXPECT_TRUE(buttons.contains("Download beta 4.20"));
    EXPECT_TRUE(escapeIsOk) << "Escape closes the box, never starts the download";
    EXPECT_EQ(betaDownloads, 1) << "the same download as the offer in the news column";
    EXPECT_EQ(newsTexts().front(), "<font color=white><b>Downloading beta 4.20...");

    // An installed version is passed this time, and the last argument is false, so the box offers
    // a restart in place of the download.
    update = update_status(versions(), VersionCheck::succeeded, nullptr,
                           Subversion(4.2, BuildType::beta, "/v/Mac 4.20 beta"), false);
    // An empty text matches none of the labelled buttons, so the box closes without a choice.
    press.clear();
    home->showAbout();
    EXPECT_TRUE(boxes.back().text.contains("Version 4.20 is installed and starts when the agent restarts.<p>"));
    EXPECT_TRUE(buttons.contains("Restart now"));
    EXPECT_EQ(restarts, 0) << "OK only closes the box";
    press = "Restart now";
    home->showAbout();
    EXPECT_EQ(restarts, 1);

    // press still holds "Restart now", but after a failed check no such button may be there to
    // match it.
    update = update_status(versions(), VersionCheck::failed, nullptr, std::nullopt, false);
    home->showAbout();
    EXPECT_TRUE(boxes.back().text.contains("The latest versions are unavailable right now"));
    EXPECT_FALSE(buttons.contains("Restart now"));
}

TEST_F(HomeTabTest, ArticlesAreListedInOrderAndOpenTheirAddress) {
    news().articles = {article("<b>First</b>", "https://news.test/1"), article("Second", "https://news.test/2")};
    make();
    EXPECT_EQ(newsTexts(), QStringList({"<b>First</b>", "Second"}));
    auto *second = qobject_cast<ArticleButton *>(home->newsArea->layout->itemAt(1)->widget());
    ASSERT_NE(second, nullptr);
    EXPECT_GE(second->minimumWidth(), 265);
    EXPECT_GE(second->label->minimumWidth(), 260);
    // The label lies on top of the button. The click below is sent straight to the button, so this
    // check is what covers a user clicking on the text.
    EXPECT_TRUE(second->label->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QString>{"https://news.test/2"});

    // A refresh of the feed replaces the list.
    news().articles = {article("Third", "https://news.test/3")};
    emit news().onArticlesChanged();
    EXPECT_EQ(newsTexts(), QStringList{"Third"});
}

TEST_F(HomeTabTest, ASecondBetaOfferReplacesTheFirst) {
    news().articles = {article("News", "https://news.test/1")};
    versions().beta.setNumber(4.2);
    betaAvailable = true;
    make();
    EXPECT_EQ(newsTexts(), QStringList({"<font color=white><b>Click to download beta 4.20", "News"}));
    versions().beta.setNumber(4.3);
    // Called without a refill in between, so offerBeta() itself must remove the 4.20 row and leave
    // the article in place.
    home->offerBeta();
    EXPECT_EQ(newsTexts(), QStringList({"<font color=white><b>Click to download beta 4.30", "News"}));
}

TEST_F(HomeTabTest, ChoosingTheBetaStartsItsDownloadAndTheOfferDoesNotComeBack) {
    news().articles = {article("News", "https://news.test/1")};
    versions().beta.setNumber(4.2);
    betaAvailable = true;
    make();
    auto *offer = qobject_cast<ArticleButton *>(home->newsArea->layout->itemAt(0)->widget());
    ASSERT_NE(offer, nullptr);
    QTest::mouseClick(offer, Qt::LeftButton);
    EXPECT_EQ(betaDownloads, 1);
    EXPECT_EQ(newsTexts(), QStringList({"<font color=white><b>Downloading beta 4.20...", "News"}));
    // Looked up again because the click rebuilt the row; the earlier offer pointer should not be
    // used from here on.
    auto *downloading = qobject_cast<ArticleButton *>(home->newsArea->layout->itemAt(0)->widget());
    ASSERT_NE(downloading, nullptr);
    EXPECT_FALSE(downloading->isEnabled());
    // A disabled button ignores the click, so the count stays at 1 and the download cannot be
    // started twice.
    QTest::mouseClick(downloading, Qt::LeftButton);
    EXPECT_EQ(betaDownloads, 1);

    emit news().onArticlesChanged();
    EXPECT_EQ(newsTexts(), QStringList{"News"});
}

TEST_F(HomeTabTest, AboutBoxLeavesOutWhatIsNotKnown) {
    versions().localString = "4.11";
    // The angle brackets check escaping: the box is rich text, and an unescaped "<123>" would be
    // taken for a tag.
    iniSettings().setAgentGuid(std::string("ABC<123>"));
    // The space has to become %20 in the link's address but stay a space in the text the user
    // sees.
    folders().log = "/var/log/vantorell agent";
    make();
    const QString plain = HomeTab::aboutText(agent.farmSettings, versions(), state());
    EXPECT_TRUE(plain.startsWith("<b>Vantorell Render Farm Agent</b><p><i>"));
    EXPECT_TRUE(plain.contains("Version: <b>4.11</b><p>"));
    EXPECT_FALSE(plain.contains("Latest stable version"));
    EXPECT_TRUE(plain.contains("Your Agent GUID: <b>ABC&lt;123&gt;</b><p>"));
    EXPECT_FALSE(plain.contains("Directory of agent INI"));
    EXPECT_TRUE(
        plain.contains("Directory of agent log folder: <a href='file:///var/log/vantorell%20agent'>"
                       "/var/log/vantorell agent</a><p>"));
    EXPECT_TRUE(plain.contains("<a href='https://lgpl.test/3'>LGPL 3.0</a>"));
    EXPECT_TRUE(
        plain.endsWith("Qt source code: <a href='https://qt.test/source.zip'>https://qt.test/source.zip</a><p>"));

    // The latest versions are listed when both numbers are known. Stable 4.11 alone is not enough,
    // and a beta of 0 counts as unknown; with beta 4.2 both lines appear.
    versions().stable.setNumber(4.11);
    EXPECT_FALSE(HomeTab::aboutText(agent.farmSettings, versions(), state()).contains("Latest stable version"));
    versions().beta.setNumber(0);
    EXPECT_FALSE(HomeTab::aboutText(agent.farmSettings, versions(), state()).contains("Latest stable version"));
    versions().beta.setNumber(4.2);
    EXPECT_TRUE(HomeTab::aboutText(agent.farmSettings, versions(), state())
                    .contains("Latest stable version: 4.11<p>Latest beta version: 4.20<p>"));

    platform::StubPlatform windows('\\');
    platform::setCurrent(&windows);
    const QString pc = HomeTab::aboutText(agent.farmSettings, versions(), state());
    // The platform is held by pointer to a local object, so it is reset before that object goes
    // away and before the click below builds another about text.
    platform::setCurrent(nullptr);
    EXPECT_TRUE(pc.contains("Directory of agent INI: "));

    QTest::mouseClick(home->aboutButton, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "About");
    EXPECT_TRUE(boxes[0].richText);
}

TEST_F(HomeTabTest, SupportMailListsNoneWhenTheFarmHasNoJobs) {
    versions().localFullString = "PC 4.11";
    iniSettings().setAgentGuid(std::string("ABC123"));
    make();
    // Set after make() because the names are asked for when the button is clicked.
    jobNames = std::set<std::string>{};
    QTest::mouseClick(home->contactButton, Qt::LeftButton);
    EXPECT_EQ(packs, 1);
    ASSERT_EQ(opened.size(), 1u);
    const QString mail = opened[0];
    EXPECT_TRUE(mail.startsWith("mailto:help@support.test?subject=Question%20sent%20from%20agent&body="));
    // Each line break is sent as %0D%0A: four of them leave room for the user's question above a
    // rule of 70 dashes.
    EXPECT_TRUE(mail.contains("body=%0D%0A%0D%0A%0D%0A%0D%0A" + QString(70, '-') + "%0D%0APlease%20leave"));
    EXPECT_TRUE(mail.contains("Version%3A%20PC%204.11%0D%0AUser%20ID%3A%20ABC123%0D%0AMachine%3A%20"));
    EXPECT_TRUE(mail.endsWith("Jobs%3A%0D%0ANone"));
    EXPECT_FALSE(mail.contains(' '));
    EXPECT_FALSE(mail.contains('\n'));

    // The body itself has plain line breaks and an unescaped "&"; supportMailto() does the
    // encoding, turning "Job&2" into "Job%262".
    const QString body = HomeTab::supportBody(versions(), state(), std::nullopt);
    EXPECT_TRUE(body.endsWith("\nJobs:\nNone"));
    const QString listed = HomeTab::supportBody(versions(), state(), std::set<std::string>{"Job 1", "Job&2"});
    EXPECT_TRUE(listed.endsWith("\nJobs:\nJob 1\nJob&2"));
    // A job name cannot cut the address short.
    EXPECT_TRUE(HomeTab::supportMailto(agent.farmSettings, versions(), state(), std::set<std::string>{"Job&2"})
                    .endsWith("Job%262"));
}

TEST_F(HomeTabTest, ButtonsOpenTheConfiguredAddresses) {
    make();
    struct Case {
        IconButton *button;
        const char *address;
    };
    const Case cases[] = {
        {home->portalButton, "https://support.test/"},      {home->billingButton, "https://billing.test/"},
        {home->facebookButton, "https://facebook.test/us"}, {home->twitterButton, "https://twitter.test/us"},
        {home->vimeoButton, "https://vimeo.test/us"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        opened.clear();
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_EQ(opened, std::vector<QString>{c.address});
    }
    EXPECT_EQ(home->portalButton->size(), QSize(100, 100));
    EXPECT_EQ(home->vimeoButton->size(), QSize(50, 50));

    // Nothing configured: nothing opened.
    agent.farmSettings.reset();
    // The settings are emptied while the tab is open, which works because the address is read at
    // the click.
    opened.clear();
    QTest::mouseClick(home->billingButton, Qt::LeftButton);
    EXPECT_TRUE(opened.empty());

    // Addresses that could start a program never reach the desktop.
    for (const char *address : {"file:///usr/bin/xterm", "file:///Applications/Tool.app", "javascript:x()",
                                "/usr/bin/xterm", "smb://host/share/run.py"}) {
        SCOPED_TRACE(address);
        agent.farmSettings.set("UrlBilling", address);
        opened.clear();
        QTest::mouseClick(home->billingButton, Qt::LeftButton);
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(HomeTabTest, ArticlesWithAddressesThatCouldStartProgramsOpenNothing) {
    news().articles = {article("Program", "file:///usr/bin/xterm"), article("Script", "file:///tmp/run.py"),
                       article("Mail", "mailto:news@news.test")};
    make();
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(qobject_cast<ArticleButton *>(home->newsArea->layout->itemAt(i)->widget()), Qt::LeftButton);
    // Comparing the whole list shows both that the two file addresses were refused and that the
    // mail address, clicked last, still opened.
    EXPECT_EQ(opened, std::vector<QString>{"mailto:news@news.test"});
}

TEST_F(HomeTabTest, QuitAsksTheAgentToQuit) {
    make();
    // The spy must exist before the click, since it counts just the signals emitted after it is
    // connected.
    QSignalSpy quit(&state(), &AgentState::onQuitClicked);
    QTest::mouseClick(home->quitButton, Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
}
