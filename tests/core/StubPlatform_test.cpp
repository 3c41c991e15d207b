// The stand-in platform other subsystems test against: path rules of both
// families, its in-memory file system and the machine it shares with other
// stand-ins.
#include "core/platform/stub/StubPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantorell::platform;
using ::testing::UnorderedElementsAre;

namespace {

// One path with the separator of its family and the two parts expected from it.
struct PathCase {
    char separator;
    std::string path;
    std::string dir;
    std::string base;
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.path; }

class PlatformPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(PlatformPaths, DirNameAndBaseName) {
    const PathCase &c = GetParam();
    StubPlatform p(c.separator);
    EXPECT_EQ(p.dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(p.baseName(c.path), c.base) << c.path;
}

// The edge cases are these: a trailing separator is ignored, so "/a/b/" splits like "/a/b"; a root
// is its own folder and has an empty base name; a bare name has an empty folder. With '/' a
// backslash is an ordinary character, while with '\\' both slashes separate and the result keeps
// the ones it was given. "C:\\V" gives "C:\\", with the backslash kept, because the drive's root
// needs it.
INSTANTIATE_TEST_SUITE_P(
    Both, PlatformPaths,
    ::testing::Values(PathCase{'/', "/a/b/c", "/a/b", "c"}, PathCase{'/', "/a", "/", "a"},
                      PathCase{'/', "/a/b/", "/a", "b"}, PathCase{'/', "a", "", "a"},
                      PathCase{'/', "/", "/", ""}, PathCase{'/', "a\\b", "", "a\\b"},
                      PathCase{'\\', "C:\\V\\versions\\PC 4.12", "C:\\V\\versions", "PC 4.12"},
                      PathCase{'\\', "C:\\V", "C:\\", "V"}, PathCase{'\\', "C:/V/x.exe", "C:/V", "x.exe"},
                      PathCase{'\\', "Vantorell Agent.exe", "", "Vantorell Agent.exe"},
                      PathCase{'\\', "C:\\", "C:\\", ""}));

TEST(PlatformPaths, JoinUsesTheSeparatorOnce) {
    StubPlatform mac('/'), pc('\\');
    EXPECT_EQ(mac.joinPath("/a", "b"), "/a/b");
    // A folder that already ends in the separator gets no second one, which also covers drive
    // roots such as "C:\\".
    EXPECT_EQ(mac.joinPath("/a/", "b"), "/a/b");
    // An empty folder adds nothing; a separator here would turn the relative name into a path from
    // the root.
    EXPECT_EQ(mac.joinPath("", "b"), "b");
    EXPECT_EQ(pc.joinPath("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(pc.joinPath("C:\\", "b"), "C:\\b");
    EXPECT_TRUE(mac.isMac());
    EXPECT_TRUE(pc.isPc());
}

TEST(StubPlatform, FileSystemBasics) {
    StubPlatform p('\\');
    EXPECT_FALSE(p.exists("C:\\a"));
    // Creates the missing parent "C:\\a" on the way.
    EXPECT_TRUE(p.makeDirs("C:\\a\\b"));
    // Lookups accept forward slashes and a trailing slash, so different spellings reach the same
    // entry.
    EXPECT_TRUE(p.isDir("C:\\a") && p.isDir("C:/a/b/"));
    EXPECT_TRUE(p.writeFile("C:\\a\\b\\f.txt", "hello"));
    EXPECT_FALSE(p.writeFile("C:\\a\\missing\\f.txt", "x")) << "no parent folder";
    EXPECT_EQ(p.readFile("C:\\a\\b\\f.txt"), std::optional<std::string>("hello"));
    EXPECT_FALSE(p.isDir("C:\\a\\b\\f.txt"));
    EXPECT_FALSE(p.makeDirs("C:\\a\\b\\f.txt\\sub")) << "a file is in the way";

    auto listing = p.listDir("C:\\a");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ((*listing)[0].name, "b");
    EXPECT_TRUE((*listing)[0].isDir);
    // A missing folder gives no listing at all, which a caller can tell apart from an empty one.
    EXPECT_FALSE(p.listDir("C:\\nowhere"));

    // Write permission belongs to the folder: while it is off, entries can be neither created nor
    // removed in it.
    p.setWritable("C:\\a\\b", false);
    EXPECT_FALSE(p.writeFile("C:\\a\\b\\g.txt", "x"));
    EXPECT_FALSE(p.removeFile("C:\\a\\b\\f.txt"));
    p.setWritable("C:\\a\\b", true);
    // This also shows that the refused removal above left the file in place.
    EXPECT_TRUE(p.removeFile("C:\\a\\b\\f.txt"));
    EXPECT_FALSE(p.exists("C:\\a\\b\\f.txt"));

    p.addFile("C:\\a\\r.txt", "r");
    p.setReadable("C:\\a\\r.txt", false);
    // An unreadable file still exists; a caller that tests for existence first must be ready for
    // the read to fail.
    EXPECT_TRUE(p.exists("C:\\a\\r.txt"));
    EXPECT_FALSE(p.readFile("C:\\a\\r.txt"));
}

TEST(StubPlatform, RemoveTreeTakesOnlyThatTree) {
    StubPlatform p;
    p.addFile("/v/Mac 4.12/x");
    // The sibling's name starts with the whole name of the tree to be removed, so a comparison of
    // plain text prefixes would take it as well.
    p.addFile("/v/Mac 4.12 beta/y");
    p.addDir("/v/Mac 4.12/sub/deeper");
    EXPECT_TRUE(p.removeTree("/v/Mac 4.12"));
    // Adding the files has created their parent folders, so "/v" is listed too. It stays although
    // one of its children is gone.
    EXPECT_THAT(p.listAll(), UnorderedElementsAre("/v", "/v/Mac 4.12 beta", "/v/Mac 4.12 beta/y"));
}

TEST(StubPlatform, AnotherProcessSharesFilesAndLocks) {
    StubPlatform first;
    first.addDir("/s");
    auto second = first.anotherProcess();
    auto lock = first.tryInstanceLock("/s");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(second->isFile("/s/pid"));
    EXPECT_FALSE(second->tryInstanceLock("/s"));
    lock.reset();
    // The lock returned here is a temporary and is released again at the end of the statement.
    EXPECT_TRUE(second->tryInstanceLock("/s"));
    EXPECT_FALSE(first.tryInstanceLock("/missing")) << "the pid file cannot be opened";
}

TEST(StubPlatform, NamedEventsLiveWhileAnyHandleDoes) {
    StubPlatform first('\\');
    auto second = first.anotherProcess();
    auto a = first.createNamedEvent("Vantorell Agent");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->alreadyExisted());
    auto b = second->createNamedEvent("Vantorell Agent");
    EXPECT_TRUE(b->alreadyExisted());
    EXPECT_EQ(first.namedEventHandles("Vantorell Agent"), 2);
    // The first handle created the event, yet closing it does not end the event while the second
    // is open.
    a.reset();
    EXPECT_EQ(first.namedEventHandles("Vantorell Agent"), 1);
    b.reset();
    // With no handle left the name is free, so the next creation counts as new.
    EXPECT_FALSE(first.createNamedEvent("Vantorell Agent")->alreadyExisted());
}

TEST(StubPlatform, RecordsKeepAwakeAndCommands) {
    StubPlatform p;
    EXPECT_TRUE(p.keepAwakeHold());
    EXPECT_TRUE(p.keepAwakeHeld);
    EXPECT_TRUE(p.keepAwakeRelease());
    p.keepAwakeFails = true;
    EXPECT_FALSE(p.keepAwakeHold());
    EXPECT_FALSE(p.keepAwakeHeld);
    // The refused hold is counted too: two holds, one of them failed, and one release.
    EXPECT_EQ(p.keepAwakeHoldCalls, 2);
    EXPECT_EQ(p.keepAwakeReleaseCalls, 1);

    // The handler supplies the exit code. The call itself is recorded in any case, with the
    // program's name put in front of its arguments.
    p.commandHandler = [](const std::string &prog, const std::vector<std::string> &) { return prog == "bad" ? 3 : 0; };
    EXPECT_EQ(p.runCommand("chmod", {"+x", "/f"}), 0);
    EXPECT_EQ(p.runCommand("bad", {}), 3);
    ASSERT_EQ(p.commands.size(), 2u);
    EXPECT_EQ(p.commands[0], (std::vector<std::string>{"chmod", "+x", "/f"}));
}

TEST(StubPlatform, InstalledAsCurrent) {
    StubPlatform p('\\');
    setCurrent(&p);
    EXPECT_EQ(&current(), &p);
    // Must come before p goes out of scope, since current() refers to that very object. Null
    // brings back the real platform.
    setCurrent(nullptr);
    EXPECT_TRUE(current().isMac()) << "the real platform on Linux takes the macOS rules";
}

}  // namespace
