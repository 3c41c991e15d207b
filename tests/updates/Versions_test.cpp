// Version numbers, build types, the build version file, the registry of
// installed subversions, their discovery at start-up and the macOS repair.
#include "common/Vantorell.h"
#include "core/platform/linux/LinuxPlatform.h"
#include "core/platform/stub/StubPlatform.h"
#include "logcapture.h"
#include "testutil.h"
#include "updates/Versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace vantorell;
using platform::StubPlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using testutil::LogCapture;

TEST(VersionNumbers, TwoDecimalText) {
    struct Case {
        double n;
        const char *text;
    };
    for (const Case &c : {Case{4.11, "4.11"}, Case{4.1, "4.10"}, Case{10, "10.00"}, Case{0, "0.00"}, Case{4.2, "4.20"},
                          Case{12.5, "12.50"}})
        EXPECT_EQ(numberToString(c.n), c.text) << c.n;
}

TEST(VersionNumbers, ShortestText) {
    EXPECT_EQ(shortNumber(4.1), "4.1");
    EXPECT_EQ(shortNumber(4.10), "4.1");
    EXPECT_EQ(shortNumber(4.12), "4.12");
    EXPECT_EQ(shortNumber(10), "10.0");
}

TEST(BuildTypes, OrderPathElementAndName) {
    struct Case {
        BuildType t;
        int order;
        const char *element;
        const char *name;
    };
    for (const Case &c : {Case{BuildType::hot, 0, " hot", "hot"}, Case{BuildType::beta, 1, " beta", "beta"},
                          Case{BuildType::stable, 2, "", "stable"}}) {
        EXPECT_EQ(order_value(c.t), c.order);
        EXPECT_EQ(path_element(c.t), c.element);
        EXPECT_EQ(name(c.t), c.name);
        EXPECT_EQ(from_str(c.name), c.t);
    }
    for (const char *bad : {"", "Beta", "release", " hot", "stable "}) EXPECT_FALSE(from_str(bad)) << bad;
}

TEST(Records, RefuseWhatIsNotAVersion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(BuildVersion(nan, BuildType::beta), VersionError);
    EXPECT_THROW(BuildVersion(inf, BuildType::beta), VersionError);
    EXPECT_THROW(BuildVersion(4.12, static_cast<BuildType>(7)), VersionError);
    EXPECT_THROW(Subversion(nan, BuildType::beta, "/v"), VersionError);
    EXPECT_THROW(Subversion(4.12, static_cast<BuildType>(-1), "/v"), VersionError);
    EXPECT_THROW(Subversion(4.12, BuildType::beta, ""), VersionError);

    EXPECT_EQ(BuildVersion(4.12, BuildType::beta).toString(), "BuildVersion(number=4.12, build_type=beta)");
    EXPECT_EQ(Subversion(4.10, BuildType::stable, "/v/Mac 4.10").toString(),
              "Subversion(number=4.1, build_type=stable, path=/v/Mac 4.10)");
}

TEST(Records, VersionSetsNumberAndText) {
    Version v;
    EXPECT_FALSE(v.number);
    EXPECT_FALSE(v.string);
    v.setNumber(4.2);
    EXPECT_EQ(v.number, std::optional<double>(4.2));
    EXPECT_EQ(v.string, std::optional<std::string>("4.20"));
}

TEST(Registry, RunningBuild) {
    Versions v;
    EXPECT_EQ(v.localNumber, 4.11);
    EXPECT_EQ(v.localString, "4.11");
    EXPECT_EQ(v.localFullString, "Mac 4.11") << "Linux takes the macOS name";
    v.setPlatform(false);
    EXPECT_EQ(v.localFullString, "PC 4.11");
    EXPECT_TRUE(v.isBase);
    EXPECT_TRUE(v.stable.isStable);
    EXPECT_FALSE(v.beta.isStable);
    EXPECT_FALSE(v.stable.number);
    EXPECT_EQ(downloadUrlSettings(true), std::make_pair(std::string("MacStableUrl"), std::string("MacBetaUrl")));
    EXPECT_EQ(downloadUrlSettings(false), std::make_pair(std::string("PcStableUrl"), std::string("PcBetaUrl")));
    v.setDownloadUrls("s", "b");
    EXPECT_EQ(v.stable.downloadUrl, "s");
    EXPECT_EQ(v.beta.downloadUrl, "b");
}

TEST(Registry, SortsNewestFirstStableBeforeBetaBeforeHot) {
    Versions v;
    v.subversions = {{4.11, BuildType::stable, "a"},
                     {4.12, BuildType::hot, "b"},
                     {4.12, BuildType::beta, "c"},
                     {4.12, BuildType::stable, "d"}};
    v.sort_subversions();
    std::vector<std::string> order;
    for (const auto &s : v.subversions) order.push_back(s.path);
    EXPECT_THAT(order, ElementsAre("d", "c", "b", "a"));
    EXPECT_EQ(v.subversion_summary(), "4.12, 4.12 beta, 4.12 hot, 4.11");
    // Other threads read the copy published by the sort, not the list being edited.
    v.subversions.emplace_back(4.20, BuildType::stable, "e");
    EXPECT_EQ(Versions::subversion_summary(v.published_subversions()), "4.12, 4.12 beta, 4.12 hot, 4.11");
    v.sort_subversions();
    EXPECT_EQ(Versions::subversion_summary(v.published_subversions()), "4.2, 4.12, 4.12 beta, 4.12 hot, 4.11");
}

TEST(Registry, Summary) {
    Versions v;
    EXPECT_EQ(v.subversion_summary(), "None");
    v.subversions = {{4.10, BuildType::stable, "a"}};
    EXPECT_EQ(v.subversion_summary(), "4.1");
    v.subversions = {{4.12, BuildType::beta, "a"}, {4.11, BuildType::stable, "b"}};
    EXPECT_EQ(v.subversion_summary(), "4.12 beta, 4.11");
}

TEST(Registry, NewerBeta) {
    Versions v;
    EXPECT_FALSE(v.isNewerBetaAvailable()) << "before any version check";
    struct Case {
        double beta;
        bool newer;
    };
    for (const Case &c : {Case{0.0, false}, Case{4.11, false}, Case{4.10, false}, Case{4.12, true}}) {
        v.beta.setNumber(c.beta);
        EXPECT_EQ(v.isNewerBetaAvailable(), c.newer) << c.beta;
    }
}

TEST(BuildVersionFile, WrittenWithSortedKeysAndTwoBlankIndent) {
    EXPECT_EQ(build_version_json(BuildVersion(4.12, BuildType::beta)),
              "{\n  \"build_type\": \"beta\",\n  \"number\": 4.12\n}");
    EXPECT_EQ(build_version_json(BuildVersion(4.1, BuildType::stable)),
              "{\n  \"build_type\": \"stable\",\n  \"number\": 4.1\n}");
}

TEST(BuildVersionFile, LiesBesideTheProgramOrInTheBundle) {
    StubPlatform pc('\\'), mac('/');
    EXPECT_EQ(buildVersionFilePath(pc, "C:\\V\\versions\\PC 4.12"), "C:\\V\\versions\\PC 4.12\\build_version.json");
    EXPECT_EQ(buildVersionFilePath(mac, "/v/Mac 4.12"),
              "/v/Mac 4.12/Vantorell Agent.app/Contents/Resources/build_version.json");
    EXPECT_EQ(subversionFolderName(pc, 4.12, BuildType::beta), "PC 4.12 beta");
    EXPECT_EQ(subversionFolderName(mac, 4.1, BuildType::stable), "Mac 4.10");
    EXPECT_EQ(subversionFolderName(mac, 4.13, BuildType::hot), "Mac 4.13 hot");
}

TEST(BuildVersionFile, TheRunningProgramReadsItsOwnBuildsFile) {
    StubPlatform pc('\\'), mac('/');
    const std::string file = build_version_json(BuildVersion(4.12, BuildType::stable));
    ASSERT_TRUE(pc.makeDirs("C:\\V\\versions\\PC 4.12"));
    ASSERT_TRUE(mac.makeDirs("/v/Mac 4.12/Vantorell Agent.app/Contents/Resources"));
    ASSERT_TRUE(mac.makeDirs("/dev/build/src/Contents/Resources"));
    pc.writeFile("C:\\V\\versions\\PC 4.12\\build_version.json", file);
    mac.writeFile("/v/Mac 4.12/Vantorell Agent.app/Contents/Resources/build_version.json", file);
    mac.writeFile("/dev/build/src/Contents/Resources/build_version.json", file);
    EXPECT_EQ(own_build_version("C:\\V\\versions\\PC 4.12", pc), BuildVersion(4.12, BuildType::stable));
    EXPECT_EQ(own_build_version("/v/Mac 4.12/Vantorell Agent.app/Contents/MacOS", mac),
              BuildVersion(4.12, BuildType::stable));
    // A program outside a bundle, or a build without the file, keeps the number it was built with.
    EXPECT_EQ(own_build_version("/dev/build/src/Contents/MacOS", mac), std::nullopt);
    EXPECT_EQ(own_build_version("/v/Mac 4.13/Vantorell Agent.app/Contents/MacOS", mac), std::nullopt);
    EXPECT_EQ(own_build_version("", mac), std::nullopt);

    Versions v;
    v.setLocalNumber(4.12);
    EXPECT_EQ(v.localString, "4.12");
    EXPECT_EQ(v.localFullString, "Mac 4.12");
}

struct FileCase {
    const char *name;
    std::optional<std::string> content;  // absent: no file
    std::optional<BuildVersion> expect;
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class BuildVersionRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(BuildVersionRead, OnBothFamilies) {
    for (char sep : {'/', '\\'}) {
        StubPlatform p(sep);
        const std::string folder = sep == '/' ? "/v/Mac 4.12" : "C:\\v\\PC 4.12";
        p.addDir(folder);
        if (GetParam().content) p.addFile(buildVersionFilePath(p, folder), *GetParam().content);
        EXPECT_EQ(input_build_version_file(folder, p), GetParam().expect) << sep;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuildVersionRead,
    ::testing::Values(
        FileCase{"Beta", std::string(R"({"build_type": "beta", "number": 4.12})"), BuildVersion(4.12, BuildType::beta)},
        FileCase{"FractionZero", std::string(R"({"build_type": "hot", "number": 5.0})"),
                 BuildVersion(5.0, BuildType::hot)},
        FileCase{"IntegerNumber", std::string(R"({"build_type": "stable", "number": 5})"), std::nullopt},
        FileCase{"UnknownType", std::string(R"({"build_type": "release", "number": 4.12})"), std::nullopt},
        FileCase{"NumberAsText", std::string(R"({"build_type": "beta", "number": "4.12"})"), std::nullopt},
        FileCase{"NoNumber", std::string(R"({"build_type": "beta"})"), std::nullopt},
        FileCase{"NoType", std::string(R"({"number": 4.12})"), std::nullopt},
        FileCase{"NotJson", std::string("build_type=beta"), std::nullopt},
        FileCase{"NotAnObject", std::string("[4.12, \"beta\"]"), std::nullopt},
        FileCase{"Empty", std::string(), std::nullopt}, FileCase{"Missing", std::nullopt, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BuildVersionFile, UnreadableFileIsAbsent) {
    StubPlatform p;
    p.addFile(buildVersionFilePath(p, "/v"), R"({"build_type": "beta", "number": 4.12})");
    p.setReadable(buildVersionFilePath(p, "/v"), false);
    EXPECT_FALSE(input_build_version_file("/v", p));
}

TEST(BuildVersionFile, BuildTimeStepWritesDist) {
    StubPlatform mac('/');
    EXPECT_EQ(write_dist_build_version({"beta"}, "/src", mac), 0);
    EXPECT_EQ(mac.fileContent("/src/dist/Vantorell Agent.app/Contents/Resources/build_version.json"),
              build_version_json(BuildVersion(4.11, BuildType::beta)));
    EXPECT_EQ(input_build_version_file("/src/dist", mac), BuildVersion(4.11, BuildType::beta));

    StubPlatform pc('\\');
    EXPECT_EQ(write_dist_build_version({"stable"}, "C:\\src", pc), 0);
    EXPECT_TRUE(pc.isFile("C:\\src\\dist\\Vantorell Agent\\build_version.json"));

    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"release"}, {"beta", "extra"}}) {
        StubPlatform p;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(write_dist_build_version(args, "/src", p), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Invalid version script call: must specify a build type.\n");
        EXPECT_FALSE(p.exists("/src/dist"));
    }
}

// Discovery of the installed subversions in the versions folder.
class Discovery : public ::testing::Test {
protected:
    LogCapture logs;
};

TEST_F(Discovery, WindowsKeepsWellFormedBuildsAndDeletesTheRest) {
    StubPlatform p('\\');
    const std::string v = "C:\\V\\versions";
    p.addDir(v);
    for (const char *good : {"PC 4.12", "PC 4.13 hot", "PC 4.11 beta", "PC 4.10"})
        p.addFile(v + "\\" + good + "\\Vantorell Agent.exe", "MZ");
    for (const char *bad :
         {"PC 4.1", "PC 4.12 gamma", "Mac 4.12", "PC  4.12", "PC nan", "PC 4.120", "temp", "PC 4.12 Beta"})
        p.addFile(v + "\\" + bad + "\\Vantorell Agent.exe", "MZ");
    p.addDir(v + "\\PC 4.14");             // no program inside
    p.addFile(v + "\\PC 4.15.zip", "PK");  // an archive being unpacked is no folder

    Versions reg;
    discover_subversions(reg, v, p);

    std::vector<std::string> found;
    for (const auto &s : reg.subversions) found.push_back(p.baseName(s.path));
    EXPECT_THAT(found, ElementsAre("PC 4.13 hot", "PC 4.12", "PC 4.11 beta", "PC 4.10"));
    EXPECT_EQ(reg.subversions[1], Subversion(4.12, BuildType::stable, v + "\\PC 4.12"));
    EXPECT_EQ(reg.subversions[0].build_type, BuildType::hot);

    auto left = p.listDir(v);
    std::vector<std::string> names;
    for (const auto &e : *left) names.push_back(e.name);
    EXPECT_THAT(names,
                ::testing::UnorderedElementsAre("PC 4.12", "PC 4.13 hot", "PC 4.11 beta", "PC 4.10", "PC 4.15.zip"));

    const std::string text = logs.text();
    for (const char *bad : {"PC 4.1", "PC 4.12 gamma", "Mac 4.12", "PC 4.14", "temp"})
        EXPECT_THAT(text, HasSubstr("Deleting incorrectly formatted subversion folder \"" + v + "\\" + bad + "\""));
    EXPECT_THAT(text, HasSubstr("Installed subversions: 4.13 hot, 4.12, 4.11 beta, 4.1"));
}

TEST_F(Discovery, MacFamilyNeedsTheProgramInsideTheBundle) {
    StubPlatform p('/');
    const std::string v = "/data/Vantorell/versions";
    const std::string program = "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent";
    p.addFile(v + "/Mac 4.12" + program);
    p.addFile(v + "/Mac 4.13 beta" + program);
    p.addDir(v + "/Mac 4.16/Vantorell Agent.app/Contents/MacOS");  // a bundle without its program
    p.addFile(v + "/Mac 4.17" + program);
    p.setExecutable(v + "/Mac 4.17" + program, false);
    p.addDir(v + "/Mac 4.18" + program);             // a folder where the program belongs
    p.addFile(v + "/Mac 4.14/Vantorell Agent.exe");  // the other family's program
    p.addDir(v + "/PC 4.15/Vantorell Agent.app");

    Versions reg;
    discover_subversions(reg, v, p);
    ASSERT_EQ(reg.subversions.size(), 2u);
    EXPECT_EQ(reg.subversions[0], Subversion(4.13, BuildType::beta, v + "/Mac 4.13 beta"));
    EXPECT_EQ(reg.subversions[1], Subversion(4.12, BuildType::stable, v + "/Mac 4.12"));
    for (const char *gone : {"/Mac 4.14", "/PC 4.15", "/Mac 4.16", "/Mac 4.17", "/Mac 4.18"})
        EXPECT_FALSE(p.exists(v + gone)) << gone;
    EXPECT_FALSE(get_preferred_subversion(reg) && get_preferred_subversion(reg)->number > 4.13);
}

// The build's own version file wins over its folder's name: a build that
// states 4.15 in a folder named 4.16 is no newer than a running 4.15.
TEST_F(Discovery, TheBuildsOwnVersionFileWinsOverTheFolderName) {
    struct Case {
        const char *folder;
        std::optional<BuildVersion> states;  // absent: no version file
        Subversion expected;
    };
    const std::string v = "/data/Vantorell/versions";
    const Case cases[] = {
        {"Mac 4.16", BuildVersion(4.15, BuildType::stable), {4.15, BuildType::stable, v + "/Mac 4.16"}},
        {"Mac 4.17 beta", BuildVersion(4.17, BuildType::stable), {4.17, BuildType::stable, v + "/Mac 4.17 beta"}},
        {"Mac 4.18", BuildVersion(4.18, BuildType::stable), {4.18, BuildType::stable, v + "/Mac 4.18"}},
        {"Mac 4.19", std::nullopt, {4.19, BuildType::stable, v + "/Mac 4.19"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        StubPlatform p('/');
        const std::string folder = v + "/" + c.folder;
        p.addFile(folder + "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent");
        if (c.states) p.addFile(buildVersionFilePath(p, folder), build_version_json(*c.states));
        Versions reg;
        reg.setLocalNumber(4.15);
        discover_subversions(reg, v, p);
        ASSERT_EQ(reg.subversions.size(), 1u);
        EXPECT_EQ(reg.subversions[0], c.expected);
        EXPECT_TRUE(p.exists(folder));
    }
    EXPECT_THAT(logs.text(), HasSubstr("Subversion folder \"" + v +
                                       "/Mac 4.16\" holds build 4.15 stable; taking the "
                                       "build's own version"));
    Versions reg;
    reg.setLocalNumber(4.15);
    reg.subversions = {{4.15, BuildType::stable, v + "/Mac 4.16"}};
    EXPECT_FALSE(get_preferred_subversion(reg)) << "the running build is not handed over to";
}

TEST_F(Discovery, EmptyFolderSaysNone) {
    StubPlatform p;
    p.addDir("/v");
    Versions reg;
    discover_subversions(reg, "/v", p);
    EXPECT_TRUE(reg.subversions.empty());
    EXPECT_THAT(logs.text(), HasSubstr("Installed subversions: None"));
    EXPECT_THROW(discover_subversions(reg, "/missing", p), VersionError);
}

TEST_F(Discovery, OnTheRealFileSystemOnlyARunnableProgramCounts) {
    testutil::TempDir dir;
    platform::LinuxPlatform p;
    const std::string v = dir.str();
    const std::string inner = "/Vantorell Agent.app/Contents/MacOS";
    const auto program = [&](const std::string &folder, int mode) {
        ASSERT_TRUE(p.makeDirs(v + "/" + folder + inner));
        const std::string path = v + "/" + folder + inner + "/Vantorell Agent";
        ASSERT_TRUE(p.writeFile(path, "#!/bin/sh\n"));
        ASSERT_EQ(::chmod(path.c_str(), mode_t(mode)), 0);
    };
    program("Mac 4.12", 0755);
    program("Mac 4.13", 0644);                                              // not executable
    ASSERT_TRUE(p.makeDirs(v + "/Mac 4.14" + inner));                       // no program at all
    ASSERT_TRUE(p.makeDirs(v + "/Mac 4.15" + inner + "/Vantorell Agent"));  // a folder in its place
    program("Mac 4.1", 0755);                                               // badly named
    Versions reg;
    discover_subversions(reg, v, p);
    ASSERT_EQ(reg.subversions.size(), 1u);
    EXPECT_EQ(reg.subversions[0].path, v + "/Mac 4.12");
    for (const char *gone : {"/Mac 4.1", "/Mac 4.13", "/Mac 4.14", "/Mac 4.15"})
        EXPECT_FALSE(p.exists(v + gone)) << gone;
}

// The macOS repair after unpacking.
TEST(MacRepair, MakesOnlyProgramsExecutable) {
    StubPlatform p;
    const std::string inner = "/v/Mac 4.12/Vantorell Agent.app/Contents/MacOS";
    for (const char *f : {"Vantorell Agent", "picture.png", "archive.zip", "icon.ico", "key.pem", "lib/helper",
                          "lib/deeper/tool", "picture.PNG"})
        p.addFile(inner + "/" + f, "x");
    p.addFile("/v/Mac 4.12/Vantorell Agent.app/Contents/Resources/other", "x");
    EXPECT_TRUE(correct_mac_subversion_after_unzip("/v/Mac 4.12", p));
    std::set<std::vector<std::string>> calls(p.commands.begin(), p.commands.end());
    EXPECT_EQ(calls, (std::set<std::vector<std::string>>{{"chmod", "+x", inner + "/Vantorell Agent"},
                                                         {"chmod", "+x", inner + "/lib/helper"},
                                                         {"chmod", "+x", inner + "/lib/deeper/tool"},
                                                         {"chmod", "+x", inner + "/picture.PNG"}}));
}

TEST(MacRepair, FirstFailureStops) {
    StubPlatform p;
    const std::string inner = "/v/Mac 4.12/Vantorell Agent.app/Contents/MacOS";
    p.addFile(inner + "/a");
    p.addFile(inner + "/b");
    p.commandHandler = [](const std::string &, const std::vector<std::string> &) { return 1; };
    EXPECT_FALSE(correct_mac_subversion_after_unzip("/v/Mac 4.12", p));
    EXPECT_EQ(p.commands.size(), 1u);
}

TEST(MacRepair, MissingInnerFolderIsFineAndWindowsIsRefused) {
    StubPlatform p;
    p.addDir("/v/Mac 4.12");
    EXPECT_TRUE(correct_mac_subversion_after_unzip("/v/Mac 4.12", p));
    EXPECT_TRUE(p.commands.empty());
    StubPlatform pc('\\');
    EXPECT_THROW(correct_mac_subversion_after_unzip("C:\\v\\PC 4.12", pc), VersionError);
}

TEST(MacRepair, OnTheRealFileSystem) {
    testutil::TempDir dir;
    platform::LinuxPlatform p;
    const std::string inner = dir.str() + "/Mac 4.12/Vantorell Agent.app/Contents/MacOS";
    ASSERT_TRUE(p.makeDirs(inner));
    for (const char *f : {"Vantorell Agent", "picture.png", "archive.zip"}) {
        ASSERT_TRUE(p.writeFile(inner + "/" + f, "x"));
        ::chmod((inner + "/" + f).c_str(), 0644);
    }
    // A link out of the bundle is not followed.
    const std::string outside = dir.str() + "/outside";
    ASSERT_TRUE(p.writeFile(outside, "x"));
    ::chmod(outside.c_str(), 0644);
    ASSERT_EQ(::symlink(outside.c_str(), (inner + "/link").c_str()), 0);

    EXPECT_TRUE(correct_mac_subversion_after_unzip(dir.str() + "/Mac 4.12", p));
    auto executable = [](const std::string &path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
    };
    EXPECT_TRUE(executable(inner + "/Vantorell Agent"));
    EXPECT_FALSE(executable(inner + "/picture.png"));
    EXPECT_FALSE(executable(inner + "/archive.zip"));
    EXPECT_FALSE(executable(outside));
}

}  // namespace

namespace {

TEST(HandOver, PrefersTheNewestNonHotBuildNewerThanTheRunningOne) {
    Versions reg;  // running 4.11
    reg.subversions = {{4.12, BuildType::stable, "/v/Mac 4.12"},
                       {4.13, BuildType::hot, "/v/Mac 4.13 hot"},
                       {4.11, BuildType::beta, "/v/Mac 4.11 beta"}};
    reg.sort_subversions();
    EXPECT_EQ(get_preferred_subversion(reg), Subversion(4.12, BuildType::stable, "/v/Mac 4.12"));

    reg.subversions = {{4.11, BuildType::stable, "/v/Mac 4.11"}, {4.13, BuildType::hot, "/v/Mac 4.13 hot"}};
    EXPECT_FALSE(get_preferred_subversion(reg)) << "same number or hot only";
    reg.subversions = {{4.12, BuildType::beta, "/v/Mac 4.12 beta"}};
    EXPECT_TRUE(get_preferred_subversion(reg)) << "a newer beta is taken";
}

// At most one hand-over per start, and never to the program already running.
TEST(HandOver, OncePerStartAndNeverToTheRunningProgram) {
    LogCapture logs;
    StubPlatform p('/');
    Versions reg;  // running 4.11
    reg.subversions = {{4.12, BuildType::stable, "/v/Mac 4.12"}};
    const std::string target = "/v/Mac 4.12/Vantorell Agent.app/Contents/MacOS/Vantorell Agent";
    struct Case {
        const char *name;
        std::string running;
        bool handedOver;
        bool expected;
        const char *logged;
    };
    const Case cases[] = {
        {"from the base", "/opt/vantorell/vantorell-agent", false, true, ""},
        {"already handed over once", "/opt/vantorell/vantorell-agent", true, false, "already handed over once"},
        {"the target is running", target, false, false, "is the program already running"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = start_up_hand_over(reg, c.running, c.handedOver, p);
        EXPECT_EQ(chosen.has_value(), c.expected);
        if (chosen) {
            EXPECT_EQ(*chosen, reg.subversions[0]);
        }
        EXPECT_THAT(logs.text(), HasSubstr(c.logged));
    }
    // The same file under another name (a link) is the same program.
    testutil::TempDir dir;
    platform::LinuxPlatform onDisk;
    const std::string real = dir.str() + "/Mac 4.12/Vantorell Agent.app/Contents/MacOS/Vantorell Agent";
    ASSERT_TRUE(onDisk.makeDirs(dir.str() + "/Mac 4.12/Vantorell Agent.app/Contents/MacOS"));
    ASSERT_TRUE(onDisk.writeFile(real, "#!/bin/sh\n"));
    ASSERT_EQ(::symlink(real.c_str(), (dir.str() + "/alias").c_str()), 0);
    reg.subversions = {{4.12, BuildType::stable, dir.str() + "/Mac 4.12"}};
    EXPECT_FALSE(start_up_hand_over(reg, dir.str() + "/alias", false, onDisk));
}

TEST(HandOver, ProgramInsideTheSubversion) {
    StubPlatform pc('\\'), mac('/');
    EXPECT_EQ(actual_executable_pathname({4.12, BuildType::beta, "C:\\V\\versions\\PC 4.12 beta"}, pc),
              "C:\\V\\versions\\PC 4.12 beta\\Vantorell Agent.exe");
    EXPECT_EQ(actual_executable_pathname({4.12, BuildType::stable, "/v/Mac 4.12"}, mac),
              "/v/Mac 4.12/Vantorell Agent.app/Contents/MacOS/Vantorell Agent");
}

TEST(Pruning, KeepsThreeStableAndNewerBetas) {
    LogCapture logs;
    StubPlatform p;
    Versions reg;
    for (const auto &[n, t] : std::vector<std::pair<double, BuildType>>{{4.15, BuildType::stable},
                                                                        {4.14, BuildType::stable},
                                                                        {4.13, BuildType::stable},
                                                                        {4.12, BuildType::stable},
                                                                        {4.16, BuildType::beta},
                                                                        {4.12, BuildType::beta}}) {
        std::string path = "/v/" + subversionFolderName(p, n, t);
        p.addFile(path + "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent");
        reg.subversions.emplace_back(n, t, path);
    }
    reg.sort_subversions();
    prune_old_subversions(reg, 3, p);
    EXPECT_EQ(reg.subversion_summary(), "4.16 beta, 4.15, 4.14, 4.13");
    EXPECT_EQ(Versions::subversion_summary(reg.published_subversions()), "4.16 beta, 4.15, 4.14, 4.13")
        << "other threads see the pruned list";
    EXPECT_FALSE(p.exists("/v/Mac 4.12"));
    EXPECT_FALSE(p.exists("/v/Mac 4.12 beta"));
    EXPECT_TRUE(p.exists("/v/Mac 4.16 beta"));
    EXPECT_THAT(logs.text(), HasSubstr("Deleting old Subversion(number=4.12, build_type=beta, path=/v/Mac 4.12 beta)"));
}

}  // namespace
