// Folder resolution for both families, the Windows rules through the
// stand-in platform, and creation of what is missing.
#include "core/Folders.h"
#include "core/platform/linux/LinuxPlatform.h"
#include "core/platform/stub/StubPlatform.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace vantorell;
using platform::StubPlatform;
using ::testing::HasSubstr;

namespace {

const std::string AppData = "C:\\Users\\artist\\AppData\\Roaming";
// Built from AppData, so it has to stay below it: globals of one file are initialised in the order
// of their definitions. This is the expected work folder whenever the program's own installation
// cannot serve.
const std::string AppDataWork = AppData + "\\Vantorell";

// One installation layout and what it must resolve to. expectWork holds the ini and the four
// folders beside it; expectBase holds the versions folder and differs from expectProgram only when
// a subversion runs under a base installation.
struct WindowsCase {
    const char *name;
    std::string programPath;
    std::vector<std::string> files;      // besides the program itself
    std::vector<std::string> readOnly;   // folders
    std::string expectWork;
    std::string expectProgram;
    std::string expectBase;
    bool expectIsBase;
};
// googletest finds this overload through the namespace of the type, so it must stay beside the
// struct. Failures then show the name of the case instead of its raw bytes.
void PrintTo(const WindowsCase &c, std::ostream *os) { *os << c.name; }

class WindowsFolders : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsFolders, Resolve) {
    const WindowsCase &c = GetParam();
    StubPlatform p('\\');
    p.setEnv("APPDATA", AppData);
    p.program = c.programPath;
    p.addFile(c.programPath, "MZ");
    for (const auto &f : c.files) p.addFile(f, "x");
    for (const auto &d : c.readOnly) p.setWritable(d, false);
    // Taken after the whole layout is set up, so that any difference found at the end comes from
    // resolve_folders, which has to try out whether a folder can be written to.
    const auto before = p.listAll();

    FolderResolution r = resolve_folders(p);
    const Folders &f = r.folders;
    EXPECT_EQ(f.ini, c.expectWork);
    EXPECT_EQ(f.log, c.expectWork + "\\logs");
    EXPECT_EQ(f.incoming, c.expectWork + "\\incoming");
    EXPECT_EQ(f.outgoing, c.expectWork + "\\outgoing");
    EXPECT_EQ(f.plugin_projects, c.expectWork + "\\plugin_projects");
    EXPECT_EQ(f.program, c.expectProgram);
    EXPECT_EQ(f.baseVersion, c.expectBase);
    // Versions are kept under the base and not under the running program, so a subversion in
    // D:\V\versions\PC 4.12 still uses D:\V\versions.
    EXPECT_EQ(f.versions, c.expectBase + "\\versions");
    EXPECT_EQ(r.isBase, c.expectIsBase);
    EXPECT_EQ(p.listAll(), before) << "the writability test leaves nothing behind";
}

const std::string Prog = "C:\\Program Files\\Vantorell";

// A program counts as a subversion if its parent folder is named exactly "versions" and the folder
// above holds the program too. For D:\V\versions\PC 4.12 the base is then D:\V, and the ini is
// looked for there: one lying beside the subversion is ignored and the work folder falls back to
// APPDATA. The case names become part of the test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowsFolders,
    ::testing::Values(
        WindowsCase{"NoIniUsesAppDataThoughWritable", Prog + "\\Vantorell Agent.exe", {}, {}, AppDataWork, Prog, Prog, true},
        WindowsCase{"IniInWritableFolderIsTheWorkFolder", Prog + "\\Vantorell Agent.exe",
                    {Prog + "\\Vantorell Agent.ini"}, {}, Prog, Prog, Prog, true},
        WindowsCase{"IniInReadOnlyFolderUsesAppData", Prog + "\\Vantorell Agent.exe",
                    {Prog + "\\Vantorell Agent.ini"}, {Prog}, AppDataWork, Prog, Prog, true},
        WindowsCase{"SubversionUnderABaseInstallation", "D:\\V\\versions\\PC 4.12\\Vantorell Agent.exe",
                    {"D:\\V\\Vantorell Agent.exe", "D:\\V\\Vantorell Agent.ini"}, {}, "D:\\V",
                    "D:\\V\\versions\\PC 4.12", "D:\\V", false},
        WindowsCase{"SubversionWithoutIniInBaseUsesAppData", "D:\\V\\versions\\PC 4.12\\Vantorell Agent.exe",
                    {"D:\\V\\Vantorell Agent.exe", "D:\\V\\versions\\PC 4.12\\Vantorell Agent.ini"}, {},
                    AppDataWork, "D:\\V\\versions\\PC 4.12", "D:\\V", false},
        WindowsCase{"VersionsFolderWithoutBaseProgramIsABase", "D:\\V\\versions\\PC 4.12\\Vantorell Agent.exe", {}, {},
                    AppDataWork, "D:\\V\\versions\\PC 4.12", "D:\\V\\versions\\PC 4.12", true},
        WindowsCase{"ParentMustBeNamedExactlyVersions", "D:\\V\\Versions\\PC 4.12\\Vantorell Agent.exe",
                    {"D:\\V\\Vantorell Agent.exe"}, {}, AppDataWork, "D:\\V\\Versions\\PC 4.12",
                    "D:\\V\\Versions\\PC 4.12", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Only the folder has a long form registered. The ini is looked for in that long folder under its
// full name, although the program path itself ends in VANTOR~1.EXE.
TEST(WindowsFolders, ProgramFolderInLongNameForm) {
    StubPlatform p('\\');
    p.setEnv("APPDATA", AppData);
    p.program = "C:\\PROGRA~1\\VANTOR~1\\VANTOR~1.EXE";
    p.longNames["C:\\PROGRA~1\\VANTOR~1"] = Prog;
    p.addFile(Prog + "\\Vantorell Agent.ini");
    FolderResolution r = resolve_folders(p);
    EXPECT_EQ(r.folders.program, Prog);
    EXPECT_EQ(r.folders.ini, Prog);
}

// Without a separator in the path there is no folder part, and "." takes its place so that joined
// paths such as ".\\versions" stay relative to the current folder and do not become "\\versions".
TEST(WindowsFolders, ProgramPathWithoutFolderMeansCurrentFolder) {
    StubPlatform p('\\');
    p.setEnv("APPDATA", AppData);
    p.program = "Vantorell Agent.exe";
    FolderResolution r = resolve_folders(p);
    EXPECT_EQ(r.folders.program, ".");
    EXPECT_EQ(r.folders.versions, ".\\versions");
    EXPECT_EQ(r.folders.ini, AppDataWork);
}

// With no ini beside the program and no APPDATA there is no candidate left. Resolution must throw,
// and the message must name the variable so that the user knows what to set.
TEST(WindowsFolders, NoUsableFolderWithoutAppData) {
    StubPlatform p('\\');
    p.program = Prog + "\\Vantorell Agent.exe";
    try {
        resolve_folders(p);
        FAIL() << "resolved without a settings folder";
    } catch (const FoldersError &e) {
        EXPECT_THAT(e.what(), HasSubstr("APPDATA"));
    }
}

TEST(WindowsFolders, CreatesWhatIsMissing) {
    StubPlatform p('\\');
    p.setEnv("APPDATA", AppData);
    p.program = Prog + "\\Vantorell Agent.exe";
    p.addFile(p.program, "MZ");
    FolderResolution r = resolve_folders(p);
    create_folders(r.folders, p);
    for (const auto *f : {&r.folders.ini, &r.folders.log, &r.folders.incoming, &r.folders.outgoing,
                          &r.folders.plugin_projects, &r.folders.versions})
        EXPECT_TRUE(p.isDir(*f)) << *f;
    EXPECT_EQ(r.folders.versions, Prog + "\\versions");
    create_folders(r.folders, p);  // all there already: nothing to do, no failure
}

// The optional keeps an unset variable apart from one set to the empty string. Both must lead to
// the same default folder, but they take different ways through the lookup.
struct MacCase {
    const char *name;
    std::optional<std::string> xdg;
    std::string expectRoot;
};
void PrintTo(const MacCase &c, std::ostream *os) { *os << c.name; }

class MacFolders : public ::testing::TestWithParam<MacCase> {};

// Here versions belongs to the work folder and not to the installation, baseVersion stays empty
// and the program always counts as a base. The program folder is only reported.
TEST_P(MacFolders, Resolve) {
    const MacCase &c = GetParam();
    StubPlatform p('/');
    p.home = "/home/artist";
    p.program = "/opt/vantorell/bin/vantorell-agent";
    if (c.xdg) p.setEnv("XDG_DATA_HOME", *c.xdg);
    FolderResolution r = resolve_folders(p);
    const Folders &f = r.folders;
    EXPECT_EQ(f.ini, c.expectRoot);
    EXPECT_EQ(f.log, c.expectRoot + "/logs");
    EXPECT_EQ(f.incoming, c.expectRoot + "/incoming");
    EXPECT_EQ(f.outgoing, c.expectRoot + "/outgoing");
    EXPECT_EQ(f.versions, c.expectRoot + "/versions");
    EXPECT_EQ(f.plugin_projects, c.expectRoot + "/plugin_projects");
    EXPECT_EQ(f.program, "/opt/vantorell/bin");
    EXPECT_EQ(f.baseVersion, "");
    EXPECT_TRUE(r.isBase);
}

// Only an absolute value is used: "/srv/data" gives /srv/data/Vantorell, while "data" would depend
// on the current folder and is treated as if the variable were unset.
INSTANTIATE_TEST_SUITE_P(
    Xdg, MacFolders,
    ::testing::Values(MacCase{"Unset", std::nullopt, "/home/artist/.local/share/Vantorell"},
                      MacCase{"Empty", std::string(), "/home/artist/.local/share/Vantorell"},
                      MacCase{"RelativeIsIgnored", std::string("data"), "/home/artist/.local/share/Vantorell"},
                      MacCase{"Set", std::string("/srv/data"), "/srv/data/Vantorell"}),
    [](const auto &info) { return std::string(info.param.name); });

// The program folder is one of the resolved folders but not one to create. Making it would also
// have made /opt, so both are checked to be still absent.
TEST(MacFolders, CreatesWorkFoldersButNeverTheProgramFolder) {
    StubPlatform p('/');
    p.program = "/opt/v/bin/agent";  // a folder the stand-in does not have
    FolderResolution r = resolve_folders(p);
    create_folders(r.folders, p);
    for (const auto *f : {&r.folders.ini, &r.folders.log, &r.folders.incoming, &r.folders.outgoing,
                          &r.folders.plugin_projects, &r.folders.versions})
        EXPECT_TRUE(p.isDir(*f)) << *f;
    EXPECT_FALSE(p.exists("/opt/v/bin"));
    EXPECT_FALSE(p.exists("/opt"));
}

TEST(MacFolders, FolderThatCannotBeMadeIsAFailureNamingIt) {
    StubPlatform p('/');
    p.program = "/opt/v/agent";
    p.addDir("/home/artist/.local/share");
    p.setWritable("/home/artist/.local/share", false);
    // Kept outside the try block: resolving must succeed even though the parent is read-only, and
    // the failure may come only from creating the folders.
    FolderResolution r = resolve_folders(p);
    try {
        create_folders(r.folders, p);
        FAIL() << "created folders in a read-only folder";
    } catch (const FoldersError &e) {
        // The quoted path is the folder that could not be made, not its read-only parent.
        EXPECT_THAT(e.what(), HasSubstr("\"/home/artist/.local/share/Vantorell\""));
    }
}

TEST(MacFolders, InitCreatesTheRealFolders) {
    testutil::TempDir dir;
    const char *old = std::getenv("XDG_DATA_HOME");
    // The text is copied at once, because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
    // folders() gives access to the shared resolved folders, which init_folders overwrites. They
    // are saved here and put back before the checks, so that other tests in the same process do
    // not see the temporary ones.
    const Folders savedFolders = folders();
    const FolderResolution found = init_folders();
    const Folders f = folders();
    folders() = savedFolders;
    // A variable that was unset before is removed again, not set to an empty string, so the
    // environment ends as it began.
    if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");

    platform::LinuxPlatform p;
    EXPECT_EQ(f.ini, dir.str() + "/Vantorell");
    for (const auto *folder : {&f.ini, &f.log, &f.incoming, &f.outgoing, &f.versions, &f.plugin_projects})
        EXPECT_TRUE(p.isDir(*folder)) << *folder;
    EXPECT_EQ(f.program, p.dirName(p.programPath()));
    EXPECT_TRUE(found.isBase);
    EXPECT_EQ(found.folders.ini, f.ini);
}

}  // namespace
