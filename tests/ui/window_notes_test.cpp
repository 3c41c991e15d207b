// The notes panel: the rows, their ages, opening a note and its links, and
// "Mark all as read".
#include "FakeClock.h"
#include "window_env.h"

#include "ui/home/HomeTab.h"
#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

// A fixed present, so that the expected ages do not depend on when the tests run.
constexpr double NOW = 1'800'000'000.0;

// Unread unless asked otherwise, and 90 seconds old, which is shown as "1 minute" because ages are
// cut down to whole units.
Notification note(const std::string &id, const std::string &url, bool read = false, std::vector<Link> links = {},
                  const std::string &icon = "", UrlOptions options = {}) {
    Notification n;
    n.id = id;
    n.timestamp = NOW - 90;
    n.icon = icon;
    n.message = "Note " + id;
    n.url = url;
    n.links = std::move(links);
    n.urlOptions = options;
    n.isRead = read;
    n.isFromFarm = true;
    return n;
}

class WindowNotes : public WindowEnv {
protected:
    // Set before a window is opened, so that its timers run on the fake clock.
    WindowNotes() { agent.clock = timers; }
    // The list is filled before the window opens, and built again once the time is fixed, so that
    // the ages are counted from NOW. Take pointers to rows only after this returns, as a rebuild
    // can replace them.
    Window &openWithNotes(std::vector<Notification> notes) {
        notifications().list = std::move(notes);
        Window &w = open();
        w.now = [] { return NOW; };
        w.buildNotesList();
        return w;
    }
    // Lies in the folder that SetUp gives to the notifications, so its presence tells whether they
    // were saved.
    QString notesFile() const { return dir_.file("notes.json"); }

    // The window's timers; the ages themselves come from Window::now.
    std::shared_ptr<testsupport::FakeClock> timers = std::make_shared<testsupport::FakeClock>();
    // Taken from the settings, so the tests stay right if the interval is changed there.
    static int ageInterval() { return int(farmSettings().getInt("UpdateNoteAgeInterval")); }
};

}  // namespace

TEST(NoteAges, TextForEachRange) {
    struct Case {
        double secondsAgo;
        const char *text;
    };
    // Each unit is tried at its first value and just below the next one: 119 seconds is still "1
    // minute", 120 is "2 minutes". A note from the future (-30) counts as 0 seconds, and from 100
    // days on the number is no longer given.
    const Case cases[] = {
        {-30, "0 seconds"},    {0, "0 seconds"},          {1, "1 second"},
        {1.9, "1 second"},     {59, "59 seconds"},        {60, "1 minute"},
        {61, "1 minute"},      {119, "1 minute"},         {120, "2 minutes"},
        {3599, "59 minutes"},  {3600, "1 hour"},          {7199, "1 hour"},
        {7200, "2 hours"},     {86399, "23 hours"},       {86400, "1 day"},
        {172800, "2 days"},    {99 * 86400.0, "99 days"}, {100 * 86400.0, "over 99 days"},
        {1e9, "over 99 days"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.secondsAgo);
        EXPECT_EQ(noteAgeText(NOW - c.secondsAgo, NOW), c.text);
    }
}

TEST(NotePopupIcon, LinkWordThenNoteWordThenInformation) {
    struct Case {
        const char *linkWord;
        const char *noteWord;
        QMessageBox::Icon icon;
    };
    // A link word that is not empty decides alone, even when it is unknown: "sparkles" gives no
    // icon although the note says "warn". With an empty link word the note's word decides, and
    // there an unknown word such as "folder" falls back to Information.
    const Case cases[] = {
        {"error", "", QMessageBox::Critical},       {"warn", "info", QMessageBox::Warning},
        {"info", "warn", QMessageBox::Information}, {"sparkles", "warn", QMessageBox::NoIcon},
        {"", "warn", QMessageBox::Warning},         {"", "error", QMessageBox::Critical},
        {"", "folder", QMessageBox::Information},   {"", "", QMessageBox::Information},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.linkWord) + "/" + c.noteWord);
        EXPECT_EQ(popupIcon(c.linkWord, c.noteWord), c.icon);
    }
}

TEST_F(WindowNotes, RowsLineUpWithOrWithoutLinks) {
    Window &w = openWithNotes({note("a", "https://a.test/", false, {{"https://x.test/", "More", {}}}, "warn"),
                               note("b", "https://b.test/", true), note("c", "https://c.test/")});
    ASSERT_EQ(w.noteRows.size(), 3u);
    ASSERT_NE(w.noteRows[0]->ellipsis, nullptr);
    // A row has either the ellipsis or the gap, both 25 wide. That is what keeps the note buttons
    // equally wide, as the last check of this test confirms.
    EXPECT_EQ(w.noteRows[0]->gap, nullptr);
    EXPECT_EQ(w.noteRows[0]->ellipsis->width(), 25);
    EXPECT_EQ(w.noteRows[1]->ellipsis, nullptr);
    ASSERT_NE(w.noteRows[1]->gap, nullptr);
    EXPECT_EQ(w.noteRows[1]->gap->width(), 25);
    EXPECT_EQ(w.noteRows[0]->messageLabel->text(), "Note a");
    EXPECT_EQ(w.noteRows[0]->ageLabel->text(), "1 minute");
    EXPECT_TRUE(w.noteRows[0]->button->isHot());
    EXPECT_FALSE(w.noteRows[1]->button->isHot());
    // Notes a and c are unread and b is read, which makes 2.
    EXPECT_EQ(w.noteButton->text(), "2");
    EXPECT_TRUE(w.noteButton->isHot());

    // The ellipsis shows only under the pointer, and keeps its room when hidden.
    NoteRow *row = w.noteRows[0];
    // A widget is visible only if its parents are too, so the panel has to be open before the
    // ellipsis can be tested.
    w.toggleNotesPanel();
    QApplication::processEvents();
    EXPECT_FALSE(row->ellipsis->isVisible());
    // The event is made by hand because no real pointer moves here. sendEvent() delivers it
    // directly, so the check can follow without processing events.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->ellipsis->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->ellipsis->isVisible());
    EXPECT_EQ(row->button->width(), w.noteRows[1]->button->width());
}

TEST_F(WindowNotes, NoNotesLeaveTheButtonPlain) {
    Window &w = openWithNotes({note("a", "https://a.test/", true)});
    // With nothing unread the text is empty, not "0".
    EXPECT_EQ(w.noteButton->text(), "");
    EXPECT_FALSE(w.noteButton->isHot());
}

TEST_F(WindowNotes, LinksAreDispatchedByTheirForm) {
    QFile existing(dir_.file("output.exr"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    const QString existingUrl = QUrl::fromLocalFile(dir_.file("output.exr")).toString();
    const QString missingPath = dir_.file("gone.exr");
    QFile program(dir_.file("tool.bin"));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    // One program is known by its execute permission and the other, below, by its .exe name. Both
    // must be treated like any other file.
    program.setPermissions(program.permissions() | QFileDevice::ExeOwner);
    testutil::writeFile(dir_.file("install.exe"), "MZ");
    const QString folderUrl = QUrl::fromLocalFile(dir_.path()).toString();
    // A folder (an application bundle is one) shows the folder that holds it.
    ASSERT_TRUE(QDir().mkpath(dir_.file("Tool.app/Contents/MacOS")));
    // For a folder, absolutePath() gives the folder that holds it, one level above the test
    // folder.
    const QString parentUrl = QUrl::fromLocalFile(QFileInfo(dir_.path()).absolutePath()).toString();

    struct Case {
        QString link;
        UrlOptions options;
        std::string noteIcon;
        std::vector<QString> opened;
        std::optional<windowtest::ShownBox> box;
        QString logsJob;
        // No value means that the link must leave the window on Home. A set means that it must
        // switch to the status page with these jobs selected.
        std::optional<std::set<std::string>> selected;
    };
    // The recorder stores fully encoded addresses, so the space in the first link is expected as
    // %20. Popup texts end in two line breaks. With the second option set the text is wrapped in
    // pre tags, which keep the double space in "a  b". The last two links, empty and blank, must
    // open nothing and show no box.
    const std::vector<Case> cases = {
        {"https://farm.test/a b", {}, "", {"https://farm.test/a%20b"}, {}, {}, {}},
        {"http://farm.test/", {}, "", {"http://farm.test/"}, {}, {}, {}},
        {"logs:Job 12", {}, "", {}, {}, "Job 12", {}},
        {"status:Job 1,Job 2", {}, "", {}, {}, {}, std::set<std::string>{"Job 1", "Job 2"}},
        {"popup:<b>Hello</b>",
         {},
         "folder",
         {},
         windowtest::ShownBox{"Vantorell Agent", "<b>Hello</b>\n\n", QMessageBox::Information, true},
         {},
         {}},
        {"popup:a  b",
         {"error", true},
         "",
         {},
         windowtest::ShownBox{"Vantorell Agent", "<pre>a  b</pre>\n\n", QMessageBox::Critical, true},
         {},
         {}},
        {"popup:x",
         {},
         "warn",
         {},
         windowtest::ShownBox{"Vantorell Agent", "x\n\n", QMessageBox::Warning, true},
         {},
         {}},
        {"mailto:help@farm.test", {}, "", {"mailto:help@farm.test"}, {}, {}, {}},
        // A file link only ever shows its folder: nothing is opened or started.
        {existingUrl, {}, "", {folderUrl}, {}, {}, {}},
        {folderUrl, {}, "", {parentUrl}, {}, {}, {}},
        {QUrl::fromLocalFile(dir_.file("Tool.app")).toString(), {}, "", {folderUrl}, {}, {}, {}},
        {QUrl::fromLocalFile(dir_.file("Tool.app")).toString() + "/", {}, "", {folderUrl}, {}, {}, {}},
        // Programs are not started: their folder is shown.
        {QUrl::fromLocalFile(dir_.file("tool.bin")).toString(), {}, "", {folderUrl}, {}, {}, {}},
        {QUrl::fromLocalFile(dir_.file("install.exe")).toString(), {}, "", {folderUrl}, {}, {}, {}},
        {QUrl::fromLocalFile(missingPath).toString(),
         {},
         "",
         {},
         windowtest::ShownBox{"Vantorell Agent",
                              "Cannot show the file or folder because it does not exist:\n\n" + missingPath + "\n\n",
                              QMessageBox::Warning, false},
         {},
         {}},
        {"ftp://farm.test/",
         {},
         "",
         {},
         windowtest::ShownBox{"Vantorell Agent",
                              "Cannot open notification URL because of unknown format:\n\nftp://farm.test/\n\n",
                              QMessageBox::Warning, false},
         {},
         {}},
        {"javascript:alert(1)",
         {},
         "",
         {},
         windowtest::ShownBox{"Vantorell Agent",
                              "Cannot open notification URL because of unknown format:\n\njavascript:alert(1)\n\n",
                              QMessageBox::Warning, false},
         {},
         {}},
        // A note without a link: opening it only marks it read.
        {"", {}, "", {}, {}, {}, {}},
        {"  ", {}, "", {}, {}, {}, {}},
    };
    Window &w = open();
    QString logsJob;
    // The job name is copied while the dialog is being run, because the dialog is gone once the
    // call returns. Other kinds of dialog leave the name empty.
    onDialog = [&](QDialog &d) {
        if (auto *logs = dynamic_cast<JobLogsPopup *>(&d)) logsJob = logs->jobName;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        // The window is shared by all cases, so what the last one left is cleared first: the
        // records, the current page and the jobs waiting to be selected. Otherwise the "status:"
        // case would make the next one fail.
        opened.clear();
        boxes.clear();
        logsJob.clear();
        w.showHome();
        w.statusTab().dropPendingSelection();
        w.openLink(c.link.toStdString(), c.options, c.noteIcon);
        EXPECT_EQ(opened, c.opened);
        // Stops the test if the number of boxes is wrong, so that boxes[0] below exists.
        ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(boxes[0].title, c.box->title);
            EXPECT_EQ(boxes[0].text, c.box->text);
            EXPECT_EQ(boxes[0].icon, c.box->icon);
            EXPECT_EQ(boxes[0].richText, c.box->richText);
        }
        EXPECT_EQ(logsJob, c.logsJob);
        if (c.selected) {
            EXPECT_EQ(w.currentIndex(), Window::StatusIndex);
            EXPECT_EQ(w.statusTab().pendingSelection(), *c.selected);
        } else {
            // Only the "status:" link changes the page. The logs link opens its dialog over Home.
            EXPECT_EQ(w.currentIndex(), Window::HomeIndex);
        }
    }
}

TEST_F(WindowNotes, OpeningANoteMarksItReadSavesAndOpensItsLink) {
    Window &w = openWithNotes({note("a", "https://a.test/"), note("b", "https://b.test/")});
    // The file must be absent beforehand, or finding it later would not prove that the click saved
    // it.
    ASSERT_FALSE(QFileInfo::exists(notesFile()));
    QTest::mouseClick(w.noteRows[1]->button, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QString>{"https://b.test/"});
    EXPECT_TRUE(notifications().list[1].isRead);
    EXPECT_FALSE(notifications().list[0].isRead);
    EXPECT_FALSE(w.noteRows[1]->button->isHot());
    EXPECT_EQ(w.noteButton->text(), "1");
    ASSERT_TRUE(QFileInfo::exists(notesFile()));
    EXPECT_NE(testutil::readFile(notesFile()).find("\"isRead\": true"), std::string::npos);

    // Opening a read note saves nothing again.
    QFile::remove(notesFile());
    QTest::mouseClick(w.noteRows[1]->button, Qt::LeftButton);
    // The link still opens on the second click; only the saving is left out. The file was removed
    // just before, so a new save would be seen.
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_FALSE(QFileInfo::exists(notesFile()));
}

TEST_F(WindowNotes, LinkMenuListsTheLinksAndOpensTheChosenOne) {
    Window &w = openWithNotes({note("a", "https://a.test/", false,
                                    {{"https://one.test/", "First", {}}, {"popup:two", "Second", {"warn", false}}})});
    w.toggleNotesPanel();
    QApplication::processEvents();
    // The menu is asked for by the note's id, not by its row.
    Menu *menu = w.openLinkMenu("a");
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "First");
    EXPECT_EQ(actions[1]->text(), "Second");
    actions[1]->trigger();
    ASSERT_EQ(boxes.size(), 1u);
    // The note has no icon word, so the warning comes from the link's own options.
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(notifications().list[0].isRead);
    EXPECT_EQ(w.noteButton->text(), "");
    // The first choice has already marked the note as read. The menu and its actions must outlive
    // that change, so that another link can still be chosen.
    actions[0]->trigger();
    EXPECT_EQ(opened, std::vector<QString>{"https://one.test/"});
    menu->close();
}

TEST_F(WindowNotes, MarkAllAsReadSavesAndRebuildsOnlyWhenSomethingChanged) {
    Window &w = openWithNotes({note("a", "https://a.test/", true), note("b", "https://b.test/", true)});
    // Kept to be compared after the click: the same row object in place shows that the list was
    // not rebuilt.
    const NoteRow *before = w.noteRows[0];
    QTest::mouseClick(w.markAllReadButton, Qt::LeftButton);
    EXPECT_FALSE(QFileInfo::exists(notesFile()));
    EXPECT_EQ(w.noteRows[0], before);

    notifications().list[1].isRead = false;
    // A change made straight in the list does not reach the window by itself, so the rows and the
    // count are rebuilt here.
    w.buildNotesList();
    EXPECT_EQ(w.noteButton->text(), "1");
    QTest::mouseClick(w.markAllReadButton, Qt::LeftButton);
    EXPECT_TRUE(QFileInfo::exists(notesFile()));
    EXPECT_TRUE(notifications().list[1].isRead);
    EXPECT_EQ(w.noteButton->text(), "");
    // The row is looked up again, since marking notes as read may have replaced it.
    EXPECT_FALSE(w.noteRows[1]->button->isHot());
}

TEST_F(WindowNotes, AgesRefreshOnlyWhileTheListCanBeSeen) {
    Window &w = openWithNotes({note("a", "https://a.test/")});
    double clock = NOW;
    // Captures the variable by reference, so that setting it moves the time for every later
    // refresh.
    w.now = [&] { return clock; };
    EXPECT_EQ(w.noteRows[0]->ageLabel->text(), "1 minute");
    clock = NOW + 3600;
    w.updateNoteAges();
    // An hour has passed, but the panel is closed, so the label keeps its old text.
    EXPECT_EQ(w.noteRows[0]->ageLabel->text(), "1 minute");
    w.toggleNotesPanel();
    w.updateNoteAges();
    // The note was 90 seconds old at NOW, so its age is now 3690 seconds.
    EXPECT_EQ(w.noteRows[0]->ageLabel->text(), "1 hour");
    // The timer does it by itself.
    clock = NOW + 7300;
    // Two clocks are at work: the variable sets the age, 7300 + 90 = 7390 seconds, and the fake
    // clock makes the refresh timer fire.
    timers->advance(ageInterval());
    EXPECT_EQ(w.noteRows[0]->ageLabel->text(), "2 hours");
}

TEST_F(WindowNotes, RefreshedNotesRebuildTheList) {
    Window &w = openWithNotes({note("a", "https://a.test/")});
    ASSERT_EQ(w.noteRows.size(), 1u);
    notifications().list.push_back(note("b", "https://b.test/"));
    // Sent by hand in place of a real refresh. The window must rebuild on this signal, as the test
    // does not call buildNotesList() itself.
    emit notifications().onRefreshed(false);
    EXPECT_EQ(w.noteRows.size(), 2u);
    EXPECT_EQ(w.noteButton->text(), "2");
}

TEST_F(WindowNotes, AFailingAgeRefreshIsLoggedAndTriedAgain) {
    Window &w = openWithNotes({note("a", "https://a.test/")});
    // With the panel closed the refresh would be skipped and the failing function never called.
    w.toggleNotesPanel();
    testutil::LogCapture logs;
    int calls = 0;
    // The return type has to be written out: a body that only throws would be taken as returning
    // void, which does not fit a function that gives a double.
    w.now = [&]() -> double {
        ++calls;
        throw std::runtime_error("no clock");
    };
    // Two intervals must give two calls. The first exception may neither escape from the timer's
    // handler nor stop the timer.
    timers->advance(2 * ageInterval());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.contains("Error while updating note ages"));
    EXPECT_TRUE(w.isVisible());
}

// The unread count is never cut: the button takes the width its text needs
// as soon as the count changes, not when a panel is next opened.
TEST_F(WindowNotes, TheUnreadCountAlwaysFitsItsButton) {
    Window &w = openWithNotes({note("a", "")});
    // The steps from 9 to 10 and from 11 to 100 each add a digit, where a width kept from the last
    // count would be too small.
    for (int count : {9, 10, 11, 100}) {
        SCOPED_TRACE(count);
        std::vector<Notification> notes;
        // Every note made here is unread, so the number on the button equals the number of notes.
        for (int i = 0; i < count; ++i) notes.push_back(note("n" + std::to_string(i), ""));
        notifications().list = notes;
        w.buildNotesList();
        QApplication::processEvents();
        const QString text = QString::number(count);
        EXPECT_EQ(w.noteButton->text(), text);
        EXPECT_GE(w.noteButton->width(), w.noteButton->sizeHint().width());
        // The header keeps to the window's right edge.
        EXPECT_LE(w.header->geometry().right(), w.centralWidget()->width() - 5);
    }
}

// Offline at the smallest window the longer tab row clears the header buttons.
TEST_F(WindowNotes, TheTabRowNeverRunsUnderTheHeader) {
    Window &w = openWithNotes({});
    // The smallest size leaves the least room between the tabs and the header, so an overlap would
    // show here first.
    w.resize(w.minimumSize());
    QApplication::processEvents();
    // Going back to offline at the end checks that the row also makes room when its text grows
    // again, not only when the window is first laid out.
    for (bool online : {false, true, false}) {
        SCOPED_TRACE(online);
        state().setIsOnline(online);
        QApplication::processEvents();
        // The row is mapped to the central widget so that it can be compared with the header's
        // rectangle in the same coordinates.
        const QRect row(w.tabRow->mapTo(w.centralWidget(), QPoint(0, 0)), w.tabRow->size());
        const QRect header = w.header->geometry();
        EXPECT_FALSE(row.intersects(header)) << row.right() << " vs " << header.left();
        EXPECT_GE(row.left(), 0);
        // The room made for the header narrows the row only: the page below
        // keeps the window's whole width, so what it centres stays centred.
        const QRect page(w.homeTab->mapTo(w.centralWidget(), QPoint(0, 0)), w.homeTab->size());
        EXPECT_EQ(page.left(), 0);
        EXPECT_EQ(page.width(), w.centralWidget()->width());
    }
}

// When the desktop cannot open a link (no browser, no file manager), the user
// is told, with the address or path to copy; nothing fails silently.
TEST_F(WindowNotes, ALinkTheDesktopCannotOpenIsShownToCopy) {
    const std::string folder = dir_.str() + "/renders";
    QDir().mkpath(QString::fromStdString(folder));
    testutil::writeFile(QString::fromStdString(folder + "/frame0001.exr"), "x");
    // The second note links to the file, but its folder is what the desktop is asked to open. That
    // is why the case below expects the folder's path in the message.
    Window &w = openWithNotes({note("a", "https://a.test/page"), note("b", "file://" + folder + "/frame0001.exr")});
    // Takes the place of the recorder and reports failure for each address, as a desktop without a
    // browser or file manager would.
    agent.desktop.openUrl = [](const QUrl &) { return false; };
    const struct {
        int row;
        QString shown;
    } cases[] = {{0, "https://a.test/page"}, {1, QString::fromStdString(folder)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        // Cleared for each row, so that the count of one box belongs to this click alone.
        boxes.clear();
        QTest::mouseClick(w.noteRows[size_t(c.row)]->button, Qt::LeftButton);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(boxes[0].text.startsWith("The desktop could not open this")) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.contains(c.shown)) << boxes[0].text.toStdString();
    }
}

// A note without a link only becomes read when opened.
TEST_F(WindowNotes, ANoteWithoutALinkIsMarkedReadAndNothingElse) {
    Window &w = openWithNotes({note("a", "")});
    QTest::mouseClick(w.noteRows[0]->button, Qt::LeftButton);
    EXPECT_TRUE(notifications().list[0].isRead);
    // An empty link must not be reported as an unknown format, as other links without a known form
    // are.
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(opened.empty());
}
