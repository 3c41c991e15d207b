// Which outside addresses reach the desktop, and how: an allow-list of web
// and mail addresses; file addresses only show their folder.
#include "updates/LinkDecision.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using namespace vantorell;
using Kind = LinkDecision::Kind;

// Checks decide_link with two tables of addresses and the decision expected for each. The first
// needs no files: it sorts addresses by scheme and completeness, and for those that open it also
// compares the resulting URL. The second builds a real folder tree, because decisions on file
// addresses depend on what exists on disk, and expects the same parent folder for whatever is
// found there.
TEST(LinkDecision, WebAndMailAddressesOpenEverythingElseIsRefused) {
    struct Case {
        const char *address;
        Kind kind;
    };
    const Case cases[] = {
        {"https://vantorell.example/news/1", Kind::Open},
        {"http://vantorell.example", Kind::Open},
        {"HTTPS://vantorell.example/x", Kind::Open},
        {"mailto:support@vantorell.example?subject=Job", Kind::Open},
        {"https://vantorell.example/a b", Kind::Open},
        {"", Kind::Refused},
        {"   ", Kind::Refused},
        {"https://", Kind::Refused},
        {"mailto:", Kind::Refused},
        {"javascript:alert(1)", Kind::Refused},
        {"smb://server/share/tool.exe", Kind::Refused},
        {"ftp://files.example/a.py", Kind::Refused},
        {"vantorell.example/news", Kind::Refused},
        {"C:\\Windows\\system32\\calc.exe", Kind::Refused},
        {"/usr/bin/xterm", Kind::Refused},
        {"file://otherhost/share/a.msc", Kind::Refused},
        {"data:text/html,<b>hi</b>", Kind::Refused},
    };
    for (const Case &c : cases) {
        const LinkDecision d = decide_link(c.address);
        EXPECT_EQ(d.kind, c.kind) << c.address;
        if (c.kind == Kind::Open) {
            // The expected URL goes through QUrl's own parsing, which lower-cases the scheme and
            // accepts the space in "a b". Only opened addresses have their URL compared.
            EXPECT_EQ(d.url, QUrl(c.address)) << c.address;
        }
    }
}

// Programs, scripts, bundles and plain files alike: only the folder that holds
// them is shown, so nothing is started whatever its name or permissions.
TEST(LinkDecision, FileAddressesOnlyShowTheirFolder) {
    testutil::TempDir dir;
    const QString root = QString::fromStdString(dir.str());
    // mkpath creates missing parents, so this also makes "renders", which the files below need.
    // Where the file system ignores case, Tool.APP is simply the same folder and the call still
    // succeeds.
    QDir().mkpath(root + "/renders/Tool.app/Contents/MacOS");
    QDir().mkpath(root + "/renders/Tool.APP/Contents");
    testutil::writeFile(root + "/renders/Tool.app/Contents/MacOS/Tool", "x");
    QDir().mkpath(root + "/renders/frames");
    for (const char *name : {"frame.png", "run.py", "console.msc", "program"})
        testutil::writeFile(root + "/renders/" + name, "x");
    ::chmod((root + "/renders/program").toUtf8().constData(), 0755);
    // Has no trailing slash, and QUrl equality notices one, so results must be in this form even
    // for the address ending in "/".
    const QUrl folder = QUrl::fromLocalFile(root + "/renders");
    struct Case {
        QString address;
        Kind kind;
        QUrl url;
    };
    // A folder is treated like a file: "frames" leads to "renders", not into itself. For a path
    // inside a bundle the climb goes on past the bundle: Tool.app/Contents/MacOS/Tool passes
    // MacOS, Contents and Tool.app and ends at "renders". The host "localhost" counts as this
    // machine.
    const Case cases[] = {
        {QUrl::fromLocalFile(root + "/renders/frame.png").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/run.py").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/console.msc").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/program").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/Tool.app").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/Tool.app").toString() + "/", Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/frames").toString(), Kind::ShowFolder, folder},
        // Inside a bundle: the folder holding the bundle, never the bundle
        // itself, which the macOS desktop would launch.
        {QUrl::fromLocalFile(root + "/renders/Tool.app/Contents").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/Tool.app/Contents/MacOS").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/Tool.app/Contents/MacOS/Tool").toString(), Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/Tool.APP/Contents").toString(), Kind::ShowFolder, folder},
        {"file://localhost" + root + "/renders/run.py", Kind::ShowFolder, folder},
        {QUrl::fromLocalFile(root + "/renders/gone.png").toString(), Kind::Missing, QUrl()},
    };
    for (const Case &c : cases) {
        const LinkDecision d = decide_link(c.address);
        EXPECT_EQ(d.kind, c.kind) << c.address.toStdString();
        // Compared for every kind, so a missing file must come with an empty URL, leaving no
        // folder to open.
        EXPECT_EQ(d.url, c.url) << c.address.toStdString();
    }
    // The path is still filled in when the URL is empty, so the missing file can be named.
    EXPECT_EQ(decide_link(QUrl::fromLocalFile(root + "/renders/gone.png").toString()).path, root + "/renders/gone.png");
}
