// The start-up controller's decisions that need no window: switches, which
// build a restart starts and with what, whether to ask before quitting, the
// keep-awake rule, the owner check and the run-at-login toggle (Windows rules
// on the stand-in platform), and the subversion cases the controller meets.
#include "core/FarmSettings.h"
#include "app/CliParams.h"
#include "app/StartupLogic.h"
#include "core/platform/stub/StubPlatform.h"

#include "logcapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QStringList>

using namespace vantorell;
using platform::StubPlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> names(const StubPlatform &p, const Versions &reg) {
    std::vector<std::string> out;
    for (const auto &s : reg.subversions) out.push_back(p.baseName(s.path));
    return out;
}

}  // namespace

TEST(CliParamsTest, SwitchesAnywhereAnyCaseOthersIgnored) {
    struct Case {
        std::vector<std::string> args;
        bool hide, minimize, toggle, exitIfDuplicate;
    };
    const Case cases[] = {
        {{}, false, false, false, false},
        {{"-hide"}, true, false, false, false},
        {{"foo", "-HIDE", "bar"}, true, false, false, false},
        {{"-Minimize"}, false, true, false, false},
        {{"-togglestartup", "-exitIfDuplicateInstance"}, false, false, true, true},
        {{"hide", "--hide", "-hide=1", "-minimise"}, false, false, false, false},
        {{"-exitifduplicateinstance", "-hide", "-minimize"}, true, true, false, true},
    };
    for (const auto &c : cases) {
        const CliParams p = CliParams::fromArguments(c.args);
        EXPECT_EQ(p.hide_window, c.hide) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.minimize_window, c.minimize) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.toggle_run_at_startup, c.toggle) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.exit_if_duplicate_instance, c.exitIfDuplicate) << ::testing::PrintToString(c.args);
    }
    EXPECT_TRUE(CliParams::fromArguments(QStringList{"x", "-Hide"}).hide_window);
}

TEST(RestartChoice, ArgumentFollowsTheWindowBeforeItClosed) {
    EXPECT_THAT(restart_arguments(true, false), ElementsAre());
    EXPECT_THAT(restart_arguments(true, true), ElementsAre("-minimize"));
    EXPECT_THAT(restart_arguments(false, false), ElementsAre("-hide"));
    EXPECT_THAT(restart_arguments(false, true), ElementsAre("-hide"));
}

TEST(RestartChoice, TargetIsGivenThenPreferredThenOwnProgram) {
    StubPlatform win('\\');
    StubPlatform mac('/');
    Versions reg;
    reg.localNumber = 4.11;
    const Subversion hot(4.13, BuildType::hot, "C:\\A\\versions\\PC 4.13 hot");
    const Subversion stable(4.12, BuildType::stable, "C:\\A\\versions\\PC 4.12");

    // Nothing installed: this very program, whatever was asked.
    EXPECT_EQ(scheduled_restart_target(std::nullopt, reg, "C:\\A\\Vantorell Agent.exe", win),
              "C:\\A\\Vantorell Agent.exe");

    reg.subversions = {hot, stable};
    EXPECT_EQ(scheduled_restart_target(std::nullopt, reg, "own", win), "C:\\A\\versions\\PC 4.12\\Vantorell Agent.exe");
    // A restart may name the hot build, which a start never picks.
    EXPECT_EQ(scheduled_restart_target(hot, reg, "own", win), "C:\\A\\versions\\PC 4.13 hot\\Vantorell Agent.exe");

    reg.subversions = {Subversion(4.12, BuildType::beta, "/d/versions/Mac 4.12 beta")};
    EXPECT_EQ(scheduled_restart_target(std::nullopt, reg, "own", mac),
              "/d/versions/Mac 4.12 beta/Vantorell Agent.app/Contents/MacOS/Vantorell Agent");
    // Not newer than the running build: no preferred one.
    reg.subversions = {Subversion(4.11, BuildType::stable, "/d/versions/Mac 4.11")};
    EXPECT_EQ(scheduled_restart_target(std::nullopt, reg, "/usr/bin/agent", mac), "/usr/bin/agent");
}

TEST(RestartChoice, FarmNamesASubversionByNumberOrNone) {
    Versions reg;
    reg.subversions = {Subversion(4.13, BuildType::hot, "/v/Mac 4.13 hot"),
                       Subversion(4.12, BuildType::stable, "/v/Mac 4.12"),
                       Subversion(4.12, BuildType::beta, "/v/Mac 4.12 beta")};
    EXPECT_EQ(farm_restart_subversion(0.0, reg), std::nullopt);
    EXPECT_EQ(farm_restart_subversion(4.13, reg), reg.subversions[0]);
    EXPECT_EQ(farm_restart_subversion(4.12, reg), reg.subversions[1]) << "the first with that number";
    EXPECT_EQ(farm_restart_subversion(4.14, reg), std::nullopt);
}

TEST(QuitQuestion, AsksTheUserOnlyWhenTheFarmSaysNo) {
    struct Case {
        const char *what;
        bool online;
        std::optional<bool> farm;
        bool userQuits;
        bool expected;
        int farmAsked, userAsked;
    };
    const Case cases[] = {
        {"offline: quit without asking anyone", false, false, false, true, 0, 0},
        {"online, farm says yes", true, true, false, true, 1, 0},
        {"online, farm silent within the time-out", true, std::nullopt, false, true, 1, 0},
        {"online, farm says no, user cancels", true, false, false, false, 1, 1},
        {"online, farm says no, user says yes", true, false, true, true, 1, 1},
    };
    for (const auto &c : cases) {
        int farmAsked = 0, userAsked = 0;
        const bool result = should_actually_quit(
            c.online,
            [&] {
                ++farmAsked;
                return c.farm;
            },
            [&] {
                ++userAsked;
                return c.userQuits;
            });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(farmAsked, c.farmAsked) << c.what;
        EXPECT_EQ(userAsked, c.userAsked) << c.what;
    }
}

TEST(SleepPrevention, KeepAwakeRuleAndIntervals) {
    // allow, registering, farm says fine -> awake
    EXPECT_FALSE(keep_awake_wanted(true, true, false));
    EXPECT_FALSE(keep_awake_wanted(false, false, true));
    EXPECT_TRUE(keep_awake_wanted(false, true, true));
    EXPECT_TRUE(keep_awake_wanted(false, false, false));

    FarmSettings farm;
    EXPECT_EQ(sleep_check_interval_ms(farm, true), 300000);
    EXPECT_EQ(sleep_check_interval_ms(farm, false), 60000);
    farm.set("PreventSleepHotUpdateInterval", 1234);
    EXPECT_EQ(sleep_check_interval_ms(farm, false), 1234);
}

TEST(RunningBuild, LineNamesTheBuildAndItsFolder) {
    StubPlatform win('\\'), mac('/');
    EXPECT_EQ(running_build_line(mac, true, "Mac 4.11", "/opt/agent"), "Agent Mac 4.11 running from \"/opt/agent\"");
    EXPECT_EQ(running_build_line(win, true, "PC 4.11", "C:\\A"),
              "Agent PC 4.11 running as base version from \"C:\\A\"");
    EXPECT_EQ(running_build_line(win, false, "PC 4.12", "C:\\A\\versions\\PC 4.12"),
              "Agent PC 4.12 running as subversion from \"C:\\A\\versions\\PC 4.12\"");
}

TEST(OwnerCheck, WindowsRefusesAnotherMachineOrUser) {
    StubPlatform win('\\');
    win.host = "studio7.example.lan";
    win.user = "artist";
    EXPECT_EQ(active_host_name(win), "studio7");

    EXPECT_EQ(owner_mismatch_message(win, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(owner_mismatch_message(win, std::string("studio7"), std::string("artist")), std::nullopt);
    EXPECT_EQ(owner_mismatch_message(win, std::string(""), std::string("someone")), std::nullopt) << "one name unset";
    EXPECT_EQ(owner_mismatch_message(win, std::string("other"), std::nullopt), std::nullopt);
    const auto message = owner_mismatch_message(win, std::string("other"), std::string("artist"));
    ASSERT_TRUE(message);
    EXPECT_EQ(*message,
              "This agent installation is for the exclusive use of machine and user \"other\\artist\". The Vantorell "
              "agent requires a unique installation for each user account on each machine. Please install the agent "
              "in a new location just for you.");
    EXPECT_TRUE(owner_mismatch_message(win, std::string("studio7"), std::string("someone")));

    StubPlatform mac('/');
    EXPECT_EQ(owner_mismatch_message(mac, std::string("other"), std::string("someone")), std::nullopt);
}

namespace {

class FakeRunKey : public RunKey {
public:
    struct State {
        std::optional<RegistryValue> value;
        bool failOpen = false, failWrite = false;
        bool closed = true;
        bool admin = true;
    };
    explicit FakeRunKey(State &s) : s_(s) { s_.closed = false; }
    ~FakeRunKey() override { s_.closed = true; }
    std::optional<RegistryValue> read() override { return s_.value; }
    void deleteValue() override { s_.value.reset(); }
    void writeString(const std::string &data) override {
        if (s_.failWrite) throw StartupError("access denied");
        s_.value = RegistryValue{RegistryValue::String, data};
    }

private:
    State &s_;
};

class FakeRegistry : public RunAtStartupRegistry {
public:
    FakeRunKey::State state;
    bool isUserAnAdmin() override { return state.admin; }
    std::unique_ptr<RunKey> openRunKeyForWriting() override {
        if (state.failOpen) throw StartupError("cannot open the key");
        return std::make_unique<FakeRunKey>(state);
    }
};

}  // namespace

TEST(RunAtStartupToggle, FlipsTheValueAndClosesTheKey) {
    testutil::LogCapture logs;
    StubPlatform win('\\');
    FakeRegistry reg;

    toggle_run_at_startup(win, reg, "C:\\Program Files\\Vantorell");
    ASSERT_TRUE(reg.state.value);
    EXPECT_EQ(reg.state.value->type, RegistryValue::String);
    EXPECT_EQ(reg.state.value->data, "\"C:\\Program Files\\Vantorell\\Vantorell Agent.exe\" -hide");
    EXPECT_TRUE(reg.state.closed);
    EXPECT_TRUE(
        logs.contains("Setting agent to run at startup: \"C:\\Program Files\\Vantorell\\Vantorell Agent.exe\" -hide"));

    toggle_run_at_startup(win, reg, "C:\\Program Files\\Vantorell");
    EXPECT_FALSE(reg.state.value);
    EXPECT_TRUE(reg.state.closed);
    EXPECT_TRUE(logs.contains("Stopping agent from running at startup"));

    // An expandable or empty value does not count as running at login: it is replaced.
    reg.state.value = RegistryValue{RegistryValue::ExpandString, "%X%\\agent.exe"};
    toggle_run_at_startup(win, reg, "C:\\V");
    EXPECT_EQ(reg.state.value->data, "\"C:\\V\\Vantorell Agent.exe\" -hide");
}

TEST(RunAtStartupToggle, NoRightsIsAStartupFailureRegistryFailuresAreLogged) {
    testutil::LogCapture logs;
    StubPlatform win('\\');
    FakeRegistry reg;
    reg.state.admin = false;
    EXPECT_THROW(toggle_run_at_startup(win, reg, "C:\\V"), StartupError);
    EXPECT_FALSE(reg.state.value);

    reg.state.admin = true;
    reg.state.failOpen = true;
    EXPECT_NO_THROW(toggle_run_at_startup(win, reg, "C:\\V"));
    EXPECT_TRUE(logs.contains("cannot open the key"));

    reg.state.failOpen = false;
    reg.state.failWrite = true;
    EXPECT_NO_THROW(toggle_run_at_startup(win, reg, "C:\\V"));
    EXPECT_TRUE(logs.contains("access denied"));
    EXPECT_TRUE(reg.state.closed) << "the key is closed after a failure too";

    // Without a registry layer the system's refuses as without rights.
    SystemRunAtStartupRegistry system;
    EXPECT_THROW(toggle_run_at_startup(win, system, "C:\\V"), StartupError);
}

// The installed builds as start-up finds them and as the first refresh prunes them.
TEST(Subversions, HandOverSkipsHotBuildsAndBadFoldersAreDeleted) {
    testutil::LogCapture logs;
    StubPlatform win('\\');
    const std::string v = "C:\\A\\versions";
    for (const char *good : {"PC 4.12", "PC 4.13 hot", "PC 4.11 beta"})
        win.addFile(v + "\\" + good + "\\Vantorell Agent.exe");
    for (const char *bad : {"PC 4.1", "PC 4.12 gamma", "Mac 4.12"})
        win.addFile(v + "\\" + bad + "\\Vantorell Agent.exe");
    win.addDir(v + "\\PC 4.14");  // no program inside

    Versions reg;
    reg.localNumber = 4.11;
    discover_subversions(reg, v, win);
    EXPECT_THAT(names(win, reg), ElementsAre("PC 4.13 hot", "PC 4.12", "PC 4.11 beta"));
    const auto preferred = get_preferred_subversion(reg);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(win.baseName(preferred->path), "PC 4.12");
    EXPECT_EQ(actual_executable_pathname(*preferred, win), v + "\\PC 4.12\\Vantorell Agent.exe");
    for (const char *bad : {"PC 4.1", "PC 4.12 gamma", "Mac 4.12", "PC 4.14"}) {
        EXPECT_FALSE(win.exists(v + "\\" + bad)) << bad;
        EXPECT_TRUE(
            logs.contains(std::string("Deleting incorrectly formatted subversion folder \"") + v + "\\" + bad + "\""));
    }
    EXPECT_TRUE(logs.contains("Installed subversions: 4.13 hot, 4.12, 4.11 beta"));
}

TEST(Subversions, PruningKeepsNewestStablesAndNewerBetas) {
    struct Case {
        const char *what;
        std::vector<const char *> installed;
        int maxStable;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"four stables and two betas",
         {"Mac 4.15", "Mac 4.14", "Mac 4.13", "Mac 4.12", "Mac 4.16 beta", "Mac 4.12 beta"},
         3,
         {"Mac 4.16 beta", "Mac 4.15", "Mac 4.14", "Mac 4.13"}},
        {"betas and hots only are all kept", {"Mac 4.13 hot", "Mac 4.12 beta"}, 3, {"Mac 4.13 hot", "Mac 4.12 beta"}},
        {"a hot build older than a stable goes", {"Mac 4.14", "Mac 4.13 hot"}, 3, {"Mac 4.14"}},
        {"same number: the stable first, its beta after it goes", {"Mac 4.14", "Mac 4.14 beta"}, 3, {"Mac 4.14"}},
        {"a smaller farm count", {"Mac 4.14", "Mac 4.13", "Mac 4.12"}, 1, {"Mac 4.14"}},
        {"nothing installed", {}, 3, {}},
    };
    for (const auto &c : cases) {
        testutil::LogCapture logs;
        StubPlatform mac('/');
        const std::string v = "/d/versions";
        mac.addDir(v);
        for (const char *name : c.installed)
            mac.addFile(v + "/" + name + "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent");
        Versions reg;
        discover_subversions(reg, v, mac);
        prune_old_subversions(reg, c.maxStable, mac);
        EXPECT_EQ(names(mac, reg), c.kept) << c.what;
        for (const char *name : c.installed) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
            EXPECT_EQ(mac.exists(v + "/" + name), kept) << c.what << ": " << name;
            if (!kept) {
                EXPECT_TRUE(logs.contains("Deleting old Subversion(number=")) << c.what;
            }
        }
    }
}

// Quitting while an upload runs or frames arrive asks first, saying what
// stops and that it goes on at the next start; with nothing under way it
// does not ask.
TEST(QuitQuestion, NamesWhatItWouldStop) {
    struct Case {
        std::string job;
        long long done, total;
        std::vector<std::string> arriving;
        std::vector<std::string> says;  // empty: no question
    };
    const std::vector<Case> cases = {
        {"", 0, 0, {}, {}},
        {"job42",
         420,
         1000,
         {},
         {"An upload is under way.", "Quitting stops sending job42 (42% sent).",
          "It goes on from where it stopped when the agent starts again."}},
        {"job7", 5, 0, {}, {"(0% sent)"}},
        {"",
         0,
         0,
         {"job3"},
         {"Frames of job3 are arriving.", "Quitting stops receiving the frames.",
          "It goes on from where it stopped when the agent starts again."}},
        {"", 0, 0, {"job3", "job4"}, {"Frames of job3 and job4 are arriving."}},
        {"", 0, 0, {"job1", "job2", "job3", "job4", "job5"}, {"Frames of job1, job2 and 3 more jobs are arriving."}},
        {"job42",
         500,
         1000,
         {"job3"},
         {"An upload is under way and frames of job3 are arriving.",
          "Quitting stops sending job42 (50% sent) and receiving the frames.",
          "Both go on from where they stopped when the agent starts again.", "Quit anyway?"}},
    };
    for (const auto &c : cases) {
        const auto asked = quit_upload_question(c.job, c.done, c.total, c.arriving);
        ASSERT_EQ(asked.has_value(), !c.says.empty()) << c.job << " " << c.arriving.size();
        for (const auto &part : c.says) EXPECT_THAT(*asked, ::testing::HasSubstr(part)) << *asked;
    }
}
