// File, process and path helpers of the widget kit.
#include "core/FileUtils.h"

#include "core/platform/stub/StubPlatform.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace vantorell;

namespace {

// Installs a platform for one test.
class PlatformScope {
public:
    // Only the address of p is handed over, so the platform object has to outlive this scope. The
    // tests declare the stub first and the scope after it; locals are destroyed in reverse order,
    // so the pointer is reset before the stub goes away.
    explicit PlatformScope(platform::Platform &p) { platform::setCurrent(&p); }
    ~PlatformScope() { platform::setCurrent(nullptr); }
};

// Points the resource lookup at a folder for one test. The end of the scope resets the setting to
// {} rather than to the value found before, so an inner scope would also undo an outer one.
class ResourceScope {
public:
    explicit ResourceScope(const std::string &folder) { setResourceFolder(folder); }
    ~ResourceScope() { setResourceFolder({}); }
};

// QFileInfo::exists() follows symbolic links and returns false for a dangling one, so the second
// check is needed to notice a link that is still there while its target has gone.
bool gone(const QString &path) { return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink(); }

}  // namespace

TEST(UikitDuration, WholeUnitsToMilliseconds) {
    struct Case { long long days, hours, minutes, seconds, expected; };
    // The last row carries all four units: 2 days and 3 hours are 51 hours, with 4 minutes 3064
    // minutes, with 5 seconds 183845 seconds, so 183845000 ms.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0, 0, 0, 10, 10000},
        {0, 0, 1, 0, 60000},
        {0, 1, 0, 0, 3600000},
        {1, 0, 0, 0, 86400000},
        {2, 3, 4, 5, 1000 * (5 + 60 * (4 + 60 * (3 + 24 * 2)))},
    };
    for (const Case &c : cases)
        EXPECT_EQ(durationInMs(c.days, c.hours, c.minutes, c.seconds), c.expected)
            << c.days << "d " << c.hours << "h " << c.minutes << "m " << c.seconds << "s";
    // This is checked by the compiler: if durationInMs() stops being constexpr, the test file no
    // longer builds.
    static_assert(durationInMs(0, 0, 0, 10) == 10000, "usable in constants");
}

TEST(UikitPaths, ResourceFolderIsNextToTheProgramOrTheSourceTree) {
    const std::string folder = resource_folder();
    // The test program has no resources folder beside it (unless a packaging step put one there).
    const std::string beside = QCoreApplication::applicationDirPath().toStdString() + "/resources";
    // The expected folder is chosen by what is on disk, so the test holds both in a plain build
    // tree and where resources lie beside the program.
    if (QFileInfo(QString::fromStdString(beside)).isDir())
        EXPECT_EQ(folder, beside);
    else
        EXPECT_EQ(folder, testutil::sourceDir().toStdString() + "/resources");
    EXPECT_TRUE(QFileInfo(QString::fromStdString(folder) + "/images").isDir());
}

// The program path and the folder beside it are given to the stub, so the result depends on what
// the platform reports and not on where the test binary lives.
TEST(UikitPaths, ResourceFolderBesideTheProgramWins) {
    testutil::TempDir dir;
    platform::StubPlatform stub('/');
    stub.program = dir.str() + "/bin/agent";
    stub.addDir(dir.str() + "/bin/resources");
    PlatformScope scope(stub);
    EXPECT_EQ(resource_folder(), dir.str() + "/bin/resources");
    // No resources folder is registered beside this path, so the lookup falls back to the source
    // tree. The changed answer also shows that the first result is not remembered between calls.
    stub.program = dir.str() + "/elsewhere/agent";
    EXPECT_EQ(resource_folder(), testutil::sourceDir().toStdString() + "/resources");
}

TEST(UikitPaths, SeparatorsFollowThePlatform) {
    struct Case { char separator; std::string folder, name, embedded, styleSheet; };
    // embedded_file_path() is expected in the platform's separator, styleSheetAcceptablePath()
    // with forward slashes on both platforms. In the second row the folder's trailing slash must
    // not be doubled, and the backslash in "images\\home.png" becomes "/".
    const Case cases[] = {
        {'/', "/opt/agent/resources", "images/home.png", "/opt/agent/resources/images/home.png",
         "/opt/agent/resources/images/home.png"},
        {'/', "/opt/agent/resources/", "images\\home.png", "/opt/agent/resources/images/home.png",
         "/opt/agent/resources/images/home.png"},
        {'\\', "C:\\Agent\\resources", "images/home.png", "C:\\Agent\\resources\\images\\home.png",
         "C:/Agent/resources/images/home.png"},
        {'\\', "C:\\Agent\\resources", "icon.ico", "C:\\Agent\\resources\\icon.ico", "C:/Agent/resources/icon.ico"},
    };
    for (const Case &c : cases) {
        // A new stub for each row, declared before its scope, keeps the separator of one row from
        // reaching the next.
        platform::StubPlatform stub(c.separator);
        PlatformScope scope(stub);
        ResourceScope resources(c.folder);
        EXPECT_EQ(embedded_file_path(c.name), c.embedded);
        EXPECT_EQ(styleSheetAcceptablePath(c.name), c.styleSheet);
    }
}

// The lookup depends on which files exist: home has only an SVG, photo has both kinds and none has
// neither. An SVG is used for a .png name only when the .png itself is absent.
TEST(UikitPaths, RasterNamesFindOurSvgDrawings) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("images/home.svg"), "<svg/>");
    testutil::writeFile(dir.file("images/photo.png"), "png");
    testutil::writeFile(dir.file("images/photo.svg"), "<svg/>");
    ResourceScope resources(dir.str());
    EXPECT_EQ(picture_file_path("images/home.png"), dir.str() + "/images/home.svg");
    EXPECT_EQ(picture_file_path("images/home.svg"), dir.str() + "/images/home.svg");
    EXPECT_EQ(picture_file_path("images/photo.png"), dir.str() + "/images/photo.png") << "a real raster wins";
    EXPECT_EQ(picture_file_path("images/none.png"), dir.str() + "/images/none.png") << "missing: the name asked for";
}

TEST(UikitProcess, ArgumentZeroIsQuotedOnWindowsOnly) {
    // The two stubs are built with nothing but a different separator, and that alone has to decide
    // whether the program path is quoted.
    platform::StubPlatform mac('/'), pc('\\');
    EXPECT_EQ(execArguments(mac, "/Applications/Vantorell Agent", {"-hide"}),
              (std::vector<std::string>{"/Applications/Vantorell Agent", "-hide"}));
    // Windows hands a new process one command line instead of an argument list, so without quotes
    // the spaces in this path would split it into several arguments. The expected result quotes
    // the path and leaves the options as they were.
    EXPECT_EQ(execArguments(pc, "C:\\Program Files\\Vantorell\\Vantorell Agent.exe", {"-hide", "-minimize"}),
              (std::vector<std::string>{"\"C:\\Program Files\\Vantorell\\Vantorell Agent.exe\"", "-hide", "-minimize"}));
    EXPECT_EQ(execArguments(mac, "/bin/agent", {}), (std::vector<std::string>{"/bin/agent"}));
}

TEST(UikitProcessDeathTest, ReplacesTheProcess) {
    // The "threadsafe" style starts the test binary afresh for each death test instead of only
    // forking, which matters when other threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT runs the call in a child process, so the test runner itself is not replaced.
    // Code 7 can come only from the shell script, which shows that the arguments arrived; the
    // empty pattern accepts whatever is written to stderr.
    EXPECT_EXIT(execPathAndExitBeforeReturning("/bin/sh", {"-c", "exit 7"}), ::testing::ExitedWithCode(7), "");
    // A program that cannot be started still never comes back to the caller.
    EXPECT_EXIT(execPathAndExitBeforeReturning("/nonexistent/agent", {}), ::testing::ExitedWithCode(1), "");
}

TEST(UikitRunAtStartup, OnlyANonEmptyPlainStringCounts) {
    platform::StubPlatform pc('\\');
    struct Case { std::optional<RegistryValue> value; bool expected; const char *what; };
    const Case cases[] = {
        {RegistryValue{RegistryValue::String, "\"C:\\Vantorell\\Vantorell Agent.exe\" -hide"}, true, "plain string"},
        {RegistryValue{RegistryValue::String, ""}, false, "empty string"},
        {RegistryValue{RegistryValue::ExpandString, "%ProgramFiles%\\agent.exe"}, false, "expandable string"},
        {RegistryValue{RegistryValue::Other, "x"}, false, "other type"},
        {std::nullopt, false, "no value or no key"},
    };
    for (const Case &c : cases) {
        // The registry is reached through a callback, so each row can supply its own value and the
        // test needs no real registry.
        EXPECT_EQ(doesRunAtStartup(pc, [&] { return c.value; }), c.expected) << c.what;
    }
    // An exception from the reader counts as "does not run at startup" and must not reach the
    // caller; a default-constructed reader gives the same answer.
    EXPECT_FALSE(doesRunAtStartup(pc, [] () -> std::optional<RegistryValue> { throw std::runtime_error("denied"); }));
    EXPECT_FALSE(doesRunAtStartup(pc, RunValueReader()));
}

TEST(UikitRunAtStartup, NeverOnTheMacFamily) {
    platform::StubPlatform mac('/');
    bool asked = false;
    // The reader offers a non-empty plain string, which would count on Windows. The false result
    // must therefore come from the platform check, made before the reader is called.
    EXPECT_FALSE(doesRunAtStartup(mac, [&] {
        asked = true;
        return std::optional<RegistryValue>(RegistryValue{RegistryValue::String, "agent"});
    }));
    EXPECT_FALSE(asked);
}

TEST(UikitFiles, DeleteFile) {
    testutil::LogCapture log;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("plain.txt"), "a");
    testutil::writeFile(dir.file("locked.txt"), "b");
    ::chmod(dir.file("locked.txt").toUtf8().constData(), 0444);
    deleteFile(dir.str() + "/plain.txt");
    deleteFile(dir.str() + "/locked.txt");
    // Deleting a file that does not exist is not an error, so this call must not add to the log
    // checked below.
    deleteFile(dir.str() + "/never-there.txt");
    EXPECT_TRUE(gone(dir.file("plain.txt")));
    EXPECT_TRUE(gone(dir.file("locked.txt")));
    EXPECT_FALSE(log.contains("Unable to delete file")) << log.text();
}

TEST(UikitFiles, DeleteFileFailureIsLoggedAndSwallowed) {
    testutil::LogCapture log;
    testutil::TempDir dir;
    // A non-empty folder is not a file that can be removed.
    testutil::writeFile(dir.file("busy/inside.txt"), "x");
    const std::string path = dir.str() + "/busy";
    // A failure is reported through the log alone: an exception escaping from this call would fail
    // the test.
    deleteFile(path);
    EXPECT_TRUE(log.contains("Unable to delete file at \"" + path + "\"")) << log.text();
}

TEST(UikitFiles, DeleteFolderWithReadOnlyEntries) {
    testutil::LogCapture log;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("tree/a.txt"), "a");
    testutil::writeFile(dir.file("tree/sub/b.txt"), "b");
    testutil::writeFile(dir.file("tree/sub/deeper/c.txt"), "c");
    // This file is the target of a link inside the tree. It lies outside the folder to be deleted,
    // so a delete that followed links would damage it.
    testutil::writeFile(dir.file("outside.txt"), "keep");
    ::symlink(dir.file("outside.txt").toUtf8().constData(), dir.file("tree/link").toUtf8().constData());
    ::chmod(dir.file("tree/a.txt").toUtf8().constData(), 0444);
    ::chmod(dir.file("tree/sub/deeper/c.txt").toUtf8().constData(), 0400);
    ::chmod(dir.file("tree/sub/deeper").toUtf8().constData(), 0555);
    ::chmod(dir.file("tree/sub").toUtf8().constData(), 0555);

    // Removing an entry needs write permission on the folder holding it, so sub and deeper, both
    // set to 0555, must be made writable before they can be emptied. Root ignores these bits, so a
    // run as root proves less.
    EXPECT_TRUE(deleteFolder(dir.str() + "/tree"));
    EXPECT_TRUE(gone(dir.file("tree")));
    EXPECT_EQ(testutil::readFile(dir.file("outside.txt")), "keep") << "links are removed, not followed";
    EXPECT_FALSE(log.contains("Unable")) << log.text();
}

TEST(UikitFiles, DeleteFolderThatIsNotThere) {
    testutil::LogCapture log;
    testutil::TempDir dir;
    // A folder that is already absent counts as deleted, and nothing at all is logged for it.
    EXPECT_TRUE(deleteFolder(dir.str() + "/nothing"));
    EXPECT_EQ(log.text(), "");
}

TEST(UikitFiles, CopyFolder) {
    testutil::LogCapture log;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("src/a.txt"), "alpha");
    // The length is given because the data starts with a zero byte; without it the string would
    // end there and be empty.
    testutil::writeFile(dir.file("src/sub/b.bin"), std::string("\0\1\2", 3));
    QDir().mkpath(dir.file("src/empty"));
    ::symlink("a.txt", dir.file("src/link").toUtf8().constData());

    // The later checks read from dst, so a failed copy ends the test here.
    ASSERT_TRUE(copy_folder(dir.str() + "/src", dir.str() + "/dst"));
    EXPECT_EQ(testutil::readFile(dir.file("dst/a.txt")), "alpha");
    EXPECT_EQ(testutil::readFile(dir.file("dst/sub/b.bin")), std::string("\0\1\2", 3));
    EXPECT_TRUE(QFileInfo(dir.file("dst/empty")).isDir());
    EXPECT_TRUE(QFileInfo(dir.file("dst/link")).isSymLink());
    EXPECT_EQ(log.text(), "");
}

TEST(UikitFiles, CopyFolderFailures) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("src/a.txt"), "alpha");
    testutil::writeFile(dir.file("existing/old.txt"), "old");
    testutil::writeFile(dir.file("file.txt"), "not a folder");
    struct Case { std::string source, destination; bool destinationAfter; };
    // Three refusals: the destination exists already, the source is missing, the source is a file.
    // destinationAfter is true only for the first, whose folder was there before the call.
    const Case cases[] = {
        {dir.str() + "/src", dir.str() + "/existing", true},
        {dir.str() + "/missing", dir.str() + "/dst1", false},
        {dir.str() + "/file.txt", dir.str() + "/dst2", false},
    };
    for (const Case &c : cases) {
        // A new capture for each row keeps the message of an earlier failure from satisfying the
        // check for a later one.
        testutil::LogCapture log;
        EXPECT_FALSE(copy_folder(c.source, c.destination)) << c.source;
        EXPECT_TRUE(log.contains("Unable to copy folder from \"" + c.source + "\" to \"" + c.destination + "\":"))
            << log.text();
        EXPECT_TRUE(log.contains("Traceback")) << log.text();
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(c.destination)), c.destinationAfter) << c.destination;
    }
    EXPECT_EQ(testutil::readFile(dir.file("existing/old.txt")), "old") << "an existing destination is left alone";
    // The source's a.txt must not turn up either: an existing destination is refused, not merged
    // into.
    EXPECT_FALSE(QFileInfo::exists(dir.file("existing/a.txt")));
}

TEST(UikitFiles, HalfCopyIsNotLeftBehind) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("src/a.txt"), "alpha");
    testutil::writeFile(dir.file("src/sub/b.txt"), "beta");
    // A named pipe cannot be copied: the copy fails part way.
    ASSERT_EQ(::mkfifo(dir.file("src/sub/pipe").toUtf8().constData(), 0644), 0);
    testutil::LogCapture log;
    EXPECT_FALSE(copy_folder(dir.str() + "/src", dir.str() + "/dst"));
    EXPECT_TRUE(log.contains("Unable to copy folder from")) << log.text();
    // The whole destination must be gone, including whatever was copied before the pipe was
    // reached.
    EXPECT_FALSE(QFileInfo::exists(dir.file("dst")));
}
