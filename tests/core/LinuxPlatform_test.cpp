// The real platform on Linux: machine facts, file operations, commands, the
// flock instance lock and the keep-awake child.
#include "core/platform/linux/LinuxPlatform.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace vantorell::platform;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    // Keeps the name as a bare pointer, so it must outlive the object; the tests pass literals.
    // The old value is copied into a string, because the pointer from getenv may not stay valid
    // after setenv.
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again, not left empty, since the two are
        // different to a program that looks it up.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

void writeScript(const std::string &path, const std::string &body) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

bool processGone(pid_t pid) {
    // Reaped children are no longer ours to wait for.
    int status;
    // Reports true only when the child has ended and has already been waited for. A running child
    // gives 0, and one that ended unreaped gives its pid, so both read as false.
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(LinuxPlatform, MachineFacts) {
    LinuxPlatform p;
    EXPECT_EQ(p.pathSeparator(), '/');
    EXPECT_TRUE(p.isMac());
    EXPECT_FALSE(p.hostName().empty());
    EXPECT_FALSE(p.userName().empty());
    EXPECT_FALSE(p.platformDescription().empty());
    EXPECT_EQ(p.programPath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath().toStdString());
    EXPECT_EQ(p.longPathName("/a/B~1"), "/a/B~1");
    EXPECT_FALSE(p.createNamedEvent("Vantorell Agent"));

    ScopedEnv set("VANTORELL_TEST_VALUE", "some value");
    EXPECT_EQ(p.env("VANTORELL_TEST_VALUE"), std::optional<std::string>("some value"));
    EXPECT_FALSE(p.env("VANTORELL_TEST_SURELY_UNSET"));
    // Replaces HOME for the rest of the test; the destructor puts the old value back even if a
    // check fails.
    ScopedEnv home("HOME", "/tmp/some-home");
    EXPECT_EQ(p.homeDir(), "/tmp/some-home");
}

TEST(LinuxPlatform, FileOperations) {
    testutil::TempDir dir;
    LinuxPlatform p;
    const std::string root = dir.str();
    const std::string deep = root + "/a/b c/d";
    EXPECT_TRUE(p.makeDirs(deep));
    EXPECT_TRUE(p.isDir(deep));
    EXPECT_TRUE(p.makeDirs(deep)) << "an existing folder is fine";

    const std::string file = deep + "/f.bin";
    // The explicit length of 7 keeps the zero byte in the middle. Built from the literal alone,
    // the string would stop at "one".
    std::string bytes("one\0two", 7);
    EXPECT_TRUE(p.writeFile(file, bytes));
    EXPECT_EQ(p.readFile(file), std::optional<std::string>(bytes));
    EXPECT_TRUE(p.exists(file));
    EXPECT_FALSE(p.isDir(file));
    EXPECT_FALSE(p.makeDirs(file)) << "a file is in the way";
    EXPECT_FALSE(p.writeFile(root + "/missing/f", "x"));
    EXPECT_FALSE(p.readFile(root + "/missing/f"));

    // A link in the tree is listed as a link and removed, not followed.
    const std::string outside = root + "/outside";
    ASSERT_TRUE(p.makeDirs(outside));
    ASSERT_TRUE(p.writeFile(outside + "/keep", "k"));
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link").c_str()), 0);
    auto listing = p.listDir(root + "/a");
    ASSERT_TRUE(listing);
    std::vector<std::string> names;
    // Encodes the flags in the name: "/" for a folder, "@" for a link. The expected "link@" has no
    // slash, so a link to a folder must not be reported as a folder.
    for (const auto &e : *listing) names.push_back(e.name + (e.isDir ? "/" : "") + (e.isSymlink ? "@" : ""));
    EXPECT_THAT(names, UnorderedElementsAre("b c/", "link@"));
    EXPECT_FALSE(p.listDir(root + "/missing"));

    EXPECT_TRUE(p.removeTree(root + "/a"));
    EXPECT_FALSE(p.exists(root + "/a"));
    // Had removal followed the link, this file outside the tree would be gone too.
    EXPECT_TRUE(p.exists(outside + "/keep"));
    EXPECT_TRUE(p.removeTree(root + "/a")) << "nothing there is what was asked";

    EXPECT_TRUE(p.removeFile(outside + "/keep"));
    // Unlike removeTree, removing a single file that is already gone counts as failure.
    EXPECT_FALSE(p.removeFile(outside + "/keep"));
}

TEST(LinuxPlatform, RunsCommandsWithoutAShell) {
    LinuxPlatform p;
    EXPECT_EQ(p.runCommand("true", {}), 0);
    EXPECT_EQ(p.runCommand("sh", {"-c", "exit 7"}), 7);
    // A program that cannot be started gives -1, which no exit status can equal, as those run from
    // 0 to 255.
    EXPECT_EQ(p.runCommand("/nonexistent/program", {}), -1);
    // An argument with shell syntax reaches the program as it is.
    testutil::TempDir dir;
    // A shell would replace $(echo hacked) with "hacked" and cut the command at the semicolon,
    // creating dir/hacked. Passed straight through, the whole text is one file name.
    const std::string odd = dir.str() + "/$(echo hacked); x";
    EXPECT_EQ(p.runCommand("touch", {odd}), 0);
    EXPECT_TRUE(p.exists(odd));
    EXPECT_FALSE(p.exists(dir.str() + "/hacked"));
}

TEST(LinuxPlatform, InstanceLockIsExclusiveAndGoesWithItsHolder) {
    testutil::TempDir dir;
    LinuxPlatform p;
    auto first = p.tryInstanceLock(dir.str());
    ASSERT_TRUE(first);
    EXPECT_TRUE(p.exists(dir.str() + "/pid"));
    // Even the same process is refused a second lock while the first object lives.
    EXPECT_FALSE(p.tryInstanceLock(dir.str()));
    first.reset();
    // The returned lock is a temporary that ends with this statement, so nothing stays held
    // afterwards.
    EXPECT_TRUE(p.tryInstanceLock(dir.str()));
    // The folder must already exist; taking the lock does not create it.
    EXPECT_FALSE(p.tryInstanceLock(dir.str() + "/missing"));
}

// Another process holds the lock: a child takes it and waits to be told to end.
TEST(LinuxPlatform, InstanceLockAgainstAnotherProcess) {
    testutil::TempDir dir;
    const std::string folder = dir.str();
    std::unique_ptr<InstanceLock> childLock;
    testutil::HoldingChild child([&] {
        LinuxPlatform mine;
        // Stored in a variable outside the callback so that the child keeps the lock after the
        // callback returns. A local would release it before the parent could try.
        childLock = mine.tryInstanceLock(folder);
        return bool(childLock);
    });
    ASSERT_TRUE(child.held());

    LinuxPlatform p;
    EXPECT_FALSE(p.tryInstanceLock(folder)) << "held by the child";

    EXPECT_EQ(child.release(), 0);  // the child ends, and its lock with it
    // Kept in a variable because the child forked below must find the lock held.
    auto lock = p.tryInstanceLock(folder);
    EXPECT_TRUE(lock);

    // And the other way round: a child cannot take the lock this process holds.
    int status = 0;
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The child reports through its exit code, 0 meaning the lock was refused. It leaves with
        // _exit so that it runs none of the parent's cleanup, such as deleting the shared
        // temporary folder, and no further tests.
        LinuxPlatform mine;
        ::_exit(mine.tryInstanceLock(folder) ? 1 : 0);
    }
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took a held lock";
}

TEST(LinuxPlatform, KeepAwakeStartsCaffeinateWhenPresent) {
    testutil::TempDir dir;
    // The exec makes sleep take over the script's process, so the pid the platform knows is the
    // one that sleeps and ending it leaves nothing behind.
    writeScript(dir.str() + "/caffeinate", "echo \"args:$*\" > '" + dir.str() + "/started'\nexec /bin/sleep 1000");
    ScopedEnv path("PATH", dir.str() + ":/usr/bin:/bin");

    LinuxPlatform p;
    ASSERT_TRUE(p.keepAwakeHold());
    pid_t child = p.keepAwakeChild();
    ASSERT_GT(child, 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(child, 0), 0) << "the child runs";
    EXPECT_TRUE(p.keepAwakeHold());
    EXPECT_EQ(p.keepAwakeChild(), child) << "one hold, one child";
    // Waits for content, not just for the file, because the shell creates the file empty before
    // echo fills it.
    testutil::eventually([&] { return !p.readFile(dir.str() + "/started").value_or("").empty(); }, 5);
    EXPECT_EQ(p.readFile(dir.str() + "/started"), std::optional<std::string>("args:\n")) << "no arguments";

    // Holds are not counted: after two successful holds, this one release ends the child.
    EXPECT_TRUE(p.keepAwakeRelease());
    EXPECT_EQ(p.keepAwakeChild(), 0);
    // The release must also reap the child, or it would linger as a zombie and this check would
    // fail.
    EXPECT_TRUE(processGone(child));
    EXPECT_TRUE(p.keepAwakeRelease()) << "nothing held is nothing to release";
}

TEST(LinuxPlatform, KeepAwakeFallsBackToSystemdInhibit) {
    testutil::TempDir dir;
    const std::string args = dir.str() + "/args";
    // Records its arguments, then runs the command it was given, as the real one does.
    writeScript(dir.str() + "/systemd-inhibit",
                "for a in \"$@\"; do echo \"$a\" >> '" + args + "'; done\nfor last; do :; done\nexec \"$last\"");
    ScopedEnv path("PATH", dir.str() + ":/usr/bin:/bin");
    LinuxPlatform p;
    // The platform prefers caffeinate, so a real one in the system folders would be started
    // instead of the script. The check has to follow the PATH change to search the same folders as
    // the platform.
    if (!LinuxPlatform::findOnPath("caffeinate").empty()) GTEST_SKIP() << "a real caffeinate is on PATH";
    ASSERT_TRUE(p.keepAwakeHold());
    pid_t child = p.keepAwakeChild();
    // The script writes as it starts.
    testutil::eventually([&] { return p.readFile(args).value_or("").find("cat\n") != std::string::npos; }, 5);
    // Only after the last argument has been recorded; ending the child sooner could cut the list
    // short.
    EXPECT_TRUE(p.keepAwakeRelease());
    EXPECT_TRUE(processGone(child));
    auto recorded = p.readFile(args);
    ASSERT_TRUE(recorded);
    // Each argument sits on its own line, so the newline in the pattern makes it match the
    // complete argument, not just its beginning.
    EXPECT_THAT(*recorded, HasSubstr("--what=idle:sleep\n"));
    EXPECT_THAT(*recorded, HasSubstr("--who=Vantorell Agent\n"));
    EXPECT_THAT(*recorded, HasSubstr("--why="));
    EXPECT_THAT(*recorded, ::testing::EndsWith("\ncat\n")) << "the held command ends when our pipe closes";
}

TEST(LinuxPlatform, KeepAwakeFailsWithoutAnInhibitor) {
    testutil::TempDir dir;
    // PATH holds nothing but an empty folder, so neither caffeinate nor systemd-inhibit can be
    // found.
    ScopedEnv path("PATH", dir.str());
    LinuxPlatform p;
    EXPECT_FALSE(p.keepAwakeHold());
    EXPECT_EQ(p.keepAwakeChild(), 0);
}

}  // namespace

TEST(LinuxPlatform, LoweringAThreadsPriorityLeavesTheOthersAlone) {
    // Linux keeps a nice value per thread, and getpriority accepts a thread id, so this reads the
    // value of whichever thread calls it.
    auto nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); };
    const int mine = nice();
    int before = 0, after = 0, again = 0;
    bool lowered = false, loweredAgain = false;
    // Done in a short-lived thread because an ordinary user usually cannot raise a priority again;
    // lowering the test's own thread would slow every later test. The join comes before the
    // captured results are read.
    std::thread([&] {
        LinuxPlatform p;
        before = nice();
        lowered = p.lowerThreadPriority();
        after = nice();
        loweredAgain = p.lowerThreadPriority();
        again = nice();
    }).join();
    EXPECT_TRUE(lowered);
    // The cap matters when the tests themselves run at low priority: a thread that starts at 19
    // stays at 19, and the call must still report success.
    EXPECT_EQ(after, std::min(19, before + LinuxPlatform::BackgroundNiceStep));
    EXPECT_TRUE(loweredAgain);
    EXPECT_EQ(again, std::min(19, after + LinuxPlatform::BackgroundNiceStep)) << "never past the lowest, 19";
    EXPECT_EQ(nice(), mine) << "only the calling thread";
}
