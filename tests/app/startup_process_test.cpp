// The built agent as a real process: running hidden and online, a second copy
// leaving quietly, the farm's exit, the hand-over to a newer installed build,
// restarts and their arguments, and failures at start-up.
#include "agent_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "updates/Versions.h"

#include <sys/stat.h>

#include <csignal>

using namespace agenttest;
using ::testing::HasSubstr;
using ::testing::Not;
using tractortest::eventually;
using tractortest::FarmSim;
using tractortest::slurpFile;

namespace {

// A fixed ID lets the tests recognise this agent at the farm: its "iam" line there, starting with
// this ID, is the sign that it is online.
const std::string Guid = "12345678901234567890";

// The extra text lands inside the [Main] section because it follows the ID directly, so it must be
// whole lines of that section or start a section of its own.
std::string settingsWithAccount(const std::string &extra = {}) { return "[Main]\nAgentGUID = " + Guid + "\n" + extra; }

// True for a file, a folder or a socket alike, and looked up afresh on each call, so it can be
// polled.
bool exists(const std::string &path) { return QFileInfo::exists(QString::fromStdString(path)); }

}  // namespace

TEST(StartupProcess, RunsHiddenOnlineSecondCopyLeavesQuietlyFarmExitEndsIt) {
    // Locals are destroyed in reverse order, so the agent's process object goes before the farm
    // and the environment it depends on. Keep this order of declaration.
    AgentEnv env;
    FarmSim farm(env.dir.str());
    // The port is known only once the simulator exists, and it must be set, like the settings,
    // before the process object is made, because that starts the agent.
    env.useFarmPort(farm.port());
    env.writeSettings(
        settingsWithAccount("all_guids = '[[\"" + Guid + "\", \"main\"], [\"98765432109876543210\", \"second\"]]'\n"));

    AgentProcess agent(env, {"-hide"});
    // Being online comes late in the start, so once the farm has seen the ID the start-up lines
    // are already in the log and the copy taken below needs no polling.
    ASSERT_TRUE(eventually([&] { return farm.logged("iam " + Guid + "-"); }, 60)) << env.log() << agent.output();
    EXPECT_TRUE(agent.running());
    const std::string log = env.log();
    EXPECT_THAT(log, HasSubstr("Installed subversions: None"));
    EXPECT_THAT(log, HasSubstr("Agent Mac 4.11 running from \""));
    EXPECT_THAT(env.settings(), HasSubstr("hostname")) << "the owner is stored on first start";

    // Another copy for the same user and folder: no box, status 0, the first goes on.
    AgentProcess second(env, {"-exitifduplicateinstance", "-hide"});
    EXPECT_EQ(second.waitForExit(60), 0) << second.output();
    // The second copy must leave without disturbing the first, which the rest of the test still
    // needs.
    EXPECT_TRUE(agent.running());

    // The farm clears the saved IDs: only the current one remains, named "main".
    farm.push({"clear_guids"});
    // The push returns before the agent has acted on it, so the settings file is polled until the
    // second ID is gone.
    EXPECT_TRUE(eventually([&] { return env.settings().find("98765432109876543210") == std::string::npos; }, 30))
        << env.settings();
    // The list was written above with a space after each comma and is expected here without one,
    // so this matches the agent's own rewrite and not the text the test put there.
    EXPECT_THAT(env.settings(), HasSubstr("[[\"" + Guid + "\",\"main\"]]"));

    farm.push({"exit"});
    EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
    EXPECT_THAT(env.log(), HasSubstr("Shutting down at farm request."));
    EXPECT_THAT(env.log(), HasSubstr("Agent closing"));
}

// The system asking the agent to end (logout, `kill`, Ctrl-C) ends it the way
// Quit does: the background stops, the settings are saved and the control
// channel's socket goes.
TEST(StartupProcess, TerminationSignalsEndTheAgentInOrder) {
    // The name is carried along with the number because the agent's log line must name the signal
    // it received.
    for (const auto &[number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        // Each round gets its own folder and log; otherwise the lines left by SIGTERM could
        // satisfy the checks for SIGINT.
        AgentEnv env;
        FarmSim farm(env.dir.str());
        env.useFarmPort(farm.port());
        env.writeSettings(settingsWithAccount());
        const std::string socket = env.dir.str() + "/run/Vantorell/agent.sock";
        AgentProcess agent(env, {"-hide"});
        // Waiting for the socket as well gives the later check its meaning: a socket that had
        // never been made would also be missing after the exit.
        ASSERT_TRUE(eventually([&] { return farm.logged("iam " + Guid + "-") && exists(socket); }, 60))
            << env.log() << agent.output();
        agent.signal(number);
        // Status 0 shows that the signal was handled. Its default action would have killed the
        // process without a normal exit status.
        EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
        EXPECT_FALSE(exists(socket));
        EXPECT_THAT(env.log(), HasSubstr(std::string("Shutting down on ") + name + "."));
        EXPECT_THAT(env.log(), HasSubstr("Agent closing"));
    }
}

// With 4.11 running, 4.13 is passed over as hot and the 4.11 beta as not newer, which leaves 4.12.
TEST(StartupProcess, HandsOverToTheNewestNonHotBuildWithoutArguments) {
    AgentEnv env;
    const std::string versions = env.agentFolder() + "/versions";
    const std::string inner = "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent";
    // Each build is a small program that notes its arguments in its own file and leaves a ".done"
    // file beside it, so the test can tell which one was started and with what.
    writeRecorder(versions + "/Mac 4.12" + inner, env.dir.str() + "/stable.args");
    writeRecorder(versions + "/Mac 4.13 hot" + inner, env.dir.str() + "/hot.args");
    writeRecorder(versions + "/Mac 4.11 beta" + inner, env.dir.str() + "/beta.args");

    // Two switches are given so that an empty record proves they were dropped, and not that there
    // was nothing to pass on.
    AgentProcess agent(env, {"-hide", "-minimize"});
    EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
    // Checked before the arguments are read, because an empty record means something only if the
    // program really ran.
    ASSERT_TRUE(exists(env.dir.str() + "/stable.args.done")) << env.log() << agent.output();
    EXPECT_EQ(slurpFile(env.dir.str() + "/stable.args"), "") << "no argument is passed on";
    EXPECT_FALSE(exists(env.dir.str() + "/hot.args.done"));
    EXPECT_FALSE(exists(env.dir.str() + "/beta.args.done"));
    EXPECT_THAT(env.log(), HasSubstr("Running subversion at \"" + versions + "/Mac 4.12" + inner + "\""));
    EXPECT_THAT(env.log(), HasSubstr("Installed subversions: 4.13 hot, 4.12, 4.11 beta"));
    // The test writes no settings itself, so a file here would mean that this build had gone on to
    // its normal start.
    EXPECT_FALSE(exists(env.settingsFile())) << "nothing after the hand-over ran here";
}

// Started again while it runs (its window closed, say), the agent's second copy
// asks the running one to show its window and leaves without a box.
TEST(StartupProcess, ASecondStartBringsTheRunningWindowForward) {
    AgentEnv env;
    FarmSim farm(env.dir.str());
    env.useFarmPort(farm.port());
    env.writeSettings(settingsWithAccount());
    AgentProcess agent(env, {"-hide"});
    ASSERT_TRUE(eventually([&] { return farm.logged("iam " + Guid + "-"); }, 60)) << env.log() << agent.output();

    // Started without switches, unlike the second copy in the first test, which had asked to leave
    // if it was a duplicate.
    AgentProcess second(env, {});
    EXPECT_EQ(second.waitForExit(60), 0) << second.output() << env.log();
    EXPECT_TRUE(agent.running());
    // The running agent may write this line after the second copy has already left, so it is
    // polled. The second copy's own line, checked next, was written before its exit and can be
    // read at once.
    EXPECT_TRUE(eventually([&] { return env.logged("Another copy of the agent was started: showing the window"); }))
        << env.log();
    EXPECT_THAT(env.log(), HasSubstr("The agent is already running: asked it to show its window"));
    EXPECT_THAT(env.log(), Not(HasSubstr("trying again in a second"))) << "the answer ends the wait";
}

TEST(StartupProcess, ABuildWithoutARunnableProgramIsNeverHandedOverTo) {
    AgentEnv env;
    const std::string versions = env.agentFolder() + "/versions";
    const std::string inner = "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent";
    writeRecorder(versions + "/Mac 4.12" + inner, env.dir.str() + "/stable.args");
    // The newest build has its folders but no program in them, as an install cut short might leave
    // it.
    QDir().mkpath(QString::fromStdString(versions + "/Mac 4.14/Vantorell Agent.app/Contents/MacOS"));
    writeRecorder(versions + "/Mac 4.13" + inner, env.dir.str() + "/locked.args");
    // Taking away the execute bits makes 4.13 unusable although its file is there. If this failed,
    // 4.13 would be the newest runnable build and the test would check the wrong thing.
    ASSERT_EQ(::chmod((versions + "/Mac 4.13" + inner).c_str(), 0644), 0);

    AgentProcess agent(env, {"-hide"});
    EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
    ASSERT_TRUE(exists(env.dir.str() + "/stable.args.done")) << env.log() << agent.output();
    EXPECT_THAT(env.log(), HasSubstr("Running subversion at \"" + versions + "/Mac 4.12" + inner + "\""));
    EXPECT_THAT(env.log(), HasSubstr("Installed subversions: 4.12"));
    // Unusable builds are deleted from the disk, not merely skipped, so the next start does not
    // meet them again.
    EXPECT_FALSE(exists(versions + "/Mac 4.13"));
    EXPECT_FALSE(exists(versions + "/Mac 4.14"));
}

// A start hands over at most once, never to the program already running,
// and runs on when the handed-to program cannot start. A 4.15 build that sits
// in a folder named 4.16 once handed over to itself at every start.
TEST(StartupProcess, HandsOverOnceAndNeverToTheProgramRunning) {
    struct Case {
        const char *name;
        const char *folder;
        bool realAgent;      // else a program that cannot be started
        std::string runsAs;  // the build that goes online
        std::string logged;
    };
    const Case cases[] = {
        {"a 4.15 build in a folder named 4.16", "Mac 4.16", true, "Agent Mac 4.15 running from \"",
         "holds build 4.15 stable; taking the build's own version"},
        {"a build whose program cannot start", "Mac 4.12", false, "Agent Mac 4.11 running from \"",
         "): this build runs on"},
    };
    // Stops at the folder, unlike the same constant in the tests above, because the keychain
    // module has to go in beside the program.
    const std::string inner = "/Vantorell Agent.app/Contents/MacOS";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentEnv env;
        FarmSim farm(env.dir.str());
        env.useFarmPort(farm.port());
        env.writeSettings(settingsWithAccount());
        const std::string build = env.agentFolder() + "/versions/" + c.folder;
        const std::string program = build + inner + "/Vantorell Agent";
        QDir().mkpath(QString::fromStdString(build + inner));
        // The running 4.11 hands over to this copy, which calls itself 4.15 and finds a folder
        // named 4.16. Going by the folder it would start itself again; going by the build's own
        // version, 4.15 is not newer than 4.15 and it runs on.
        if (c.realAgent) {
            ASSERT_TRUE(QFile::copy(QString::fromStdString(agentBinary()), QString::fromStdString(program)));
            const QString module =
                QFileInfo(QString::fromStdString(agentBinary())).absolutePath() + "/vantorell-keychain.so";
            // The module is copied only where the build produced one; the agent is expected to go
            // online either way.
            if (QFileInfo::exists(module))
                QFile::copy(module, QString::fromStdString(build + inner + "/vantorell-keychain.so"));
            // The version comes from this file inside the bundle and not from the program, so a
            // copy of the same binary can pass for 4.15.
            const std::string versionFile = build + "/Vantorell Agent.app/Contents/Resources/build_version.json";
            QDir().mkpath(QFileInfo(QString::fromStdString(versionFile)).absolutePath());
            testutil::writeFile(
                QString::fromStdString(versionFile),
                vantorell::build_version_json(vantorell::BuildVersion(4.15, vantorell::BuildType::stable)));
        } else {
            // The file exists and will be executable, so it passes the check for a runnable
            // program; the missing interpreter makes it fail only when it is started.
            testutil::writeFile(QString::fromStdString(program), "#!/nonexistent/interpreter\n");
        }
        // Both cases need the execute bits. Without them the folder would be deleted as unusable
        // and no hand-over would be tried.
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

        AgentProcess agent(env, {"-hide"});
        ASSERT_TRUE(eventually([&] { return farm.logged("iam " + Guid + "-"); }, 60)) << env.log() << agent.output();
        const std::string log = env.log();
        EXPECT_THAT(log, HasSubstr(c.runsAs));
        EXPECT_THAT(log, HasSubstr(c.logged));
        const std::string handOver = "Running subversion at \"" + program + "\"";
        // The first and the last match being the same means the line occurs at most once. With no
        // match the two are equal as well, so the next check is needed to show that it occurs.
        EXPECT_EQ(log.find(handOver), log.rfind(handOver)) << "handed over once: " << log;
        EXPECT_NE(log.find(handOver), std::string::npos) << log;
        farm.push({"exit"});
        EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
    }
}

TEST(StartupProcess, InstallsTheBuildTheFarmPublishesAndHandsOverToIt) {
    AgentEnv env;
    // The farm's own deployment: its web side, authority and signing key.
    FarmSim farm(env.dir.str(), {"--write-deployment", env.deploymentFile()});
    // The farm tunes the agent to check at once and restart soon after installing.
    testutil::writeFile(QString::fromStdString(farm.stateDir() + "/parameters.json"),
                        R"({"UpdateVersionsInitialInterval": 200, "UpdateNewsInitialInterval": 200,)"
                        R"( "RestartIdleMax": 500})");
    // Published before the agent starts, so its first check for versions already finds 4.12.
    const std::string published = farm.push({"publish", "stable", "4.12"});
    ASSERT_THAT(published, HasSubstr("Mac 4.12 stable"));
    env.writeSettings(settingsWithAccount());

    AgentProcess agent(env, {"-hide"});
    const std::string program =
        env.agentFolder() + "/versions/Mac 4.12/Vantorell Agent.app/Contents/MacOS/Vantorell Agent";
    // Only the new build writes this line, so by then the old one's download, install and restart
    // are all in the log. The longer limit covers those steps.
    ASSERT_TRUE(eventually([&] { return env.logged("Agent Mac 4.12 running from \""); }, 120))
        << env.log() << agent.output();
    const std::string log = env.log();
    const std::vector<std::string> lines = {
        "Updated news: count 3",
        "Found newer stable subversion 4.12 to download",
        "Subversion 4.12 download finished",
        "Finished installing new subversion 4.12 to \"" + env.agentFolder() + "/versions/Mac 4.12\"",
        "Agent restarting soon after subversion install",
        "Agent 4.11 restarting to " + program};
    // Each line is looked for on its own; their order is not checked.
    for (const std::string &line : lines) EXPECT_THAT(log, HasSubstr(line));
    EXPECT_THAT(log, Not(HasSubstr("has no valid signature")));

    // The new build runs on: it goes online, finds itself current and hands over to nothing.
    ASSERT_TRUE(eventually([&] { return env.logged("No newer version. Waiting to check again"); }, 60)) << env.log();
    // The process object still counts as running after the restart, so the farm's exit and the
    // final status can be checked through it as usual.
    EXPECT_TRUE(agent.running());
    farm.push({"exit"});
    EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
}

TEST(StartupProcess, FarmRestartStartsTheSameProgramWithTheWindowsState) {
    struct Case {
        std::vector<std::string> args;
        std::string recorded;
    };
    // (The offscreen platform keeps no minimised state, so "-minimize" is
    // covered by the argument rule's own test.)
    const Case cases[] = {{{"-hide"}, "-hide\n"}, {{}, ""}};
    // A hidden agent must come back hidden and a visible one visible. The recorder writes one
    // argument per line, so "-hide" is stored with a line break and no argument as an empty file.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        AgentEnv env;
        FarmSim farm(env.dir.str());
        env.useFarmPort(farm.port());
        env.writeSettings(settingsWithAccount());
        // The agent believes it is this program: a restart starts it.
        const std::string self = env.dir.str() + "/bin/vantorell-agent";
        writeRecorder(self, env.dir.str() + "/restart.args");

        // The third argument is the path the agent takes for its own program. The real agent runs,
        // but its restart starts the recorder, which notes the arguments and ends instead of going
        // online again.
        AgentProcess agent(env, c.args, self);
        ASSERT_TRUE(eventually([&] { return farm.logged("iam " + Guid + "-"); }, 60)) << env.log() << agent.output();
        // The number 0.0 names no build and none is installed, so the target falls through to the
        // agent's own program.
        farm.push({"restart", "{\"now\": true, \"version_number\": 0.0}"});
        EXPECT_EQ(agent.waitForExit(60), 0) << agent.output();
        ASSERT_TRUE(exists(env.dir.str() + "/restart.args.done")) << env.log();
        EXPECT_EQ(slurpFile(env.dir.str() + "/restart.args"), c.recorded);
        const std::string log = env.log();
        EXPECT_THAT(log, HasSubstr("Agent restarting now at farm's request, version number: 0.0"));
        EXPECT_THAT(log, HasSubstr("Agent 4.11 restarting to " + self));
        // This line belongs to the quitting path, which the first test checks; a restart must not
        // log it.
        EXPECT_THAT(log, Not(HasSubstr("Agent closing")));
    }
}

TEST(StartupProcess, StartupFailuresEndWithStatusOne) {
    {
        SCOPED_TRACE("a settings file that cannot be read");
        AgentEnv env;
        // The section header lacks its closing bracket, so parsing fails. The log is already open
        // at that point and receives the error with its traceback.
        env.writeSettings("[Main\nAgentGUID = 1\n");
        AgentProcess agent(env, {"-hide"});
        EXPECT_EQ(agent.waitForExit(60), 1) << agent.output();
        EXPECT_THAT(env.log(), HasSubstr("Exception thrown during initialization: "));
        EXPECT_THAT(env.log(), HasSubstr("Traceback"));
    }
    {
        SCOPED_TRACE("no deployment");
        AgentEnv env;
        // The environment comes with a deployment file, so it has to be removed before the agent
        // starts.
        QFile::remove(QString::fromStdString(env.deploymentFile()));
        AgentProcess agent(env, {"-hide"});
        EXPECT_EQ(agent.waitForExit(60), 1) << agent.output();
        EXPECT_THAT(env.log(), HasSubstr("Exception thrown during initialization: "));
    }
    {
        SCOPED_TRACE("the agent's folder cannot be made (before the log exists)");
        AgentEnv env;
        // A plain file at the folder's path keeps the folder from being made. The log has no place
        // to go then, so the message is looked for in the process's output.
        testutil::writeFile(QString::fromStdString(env.agentFolder()), "in the way");
        AgentProcess agent(env, {"-hide"});
        EXPECT_EQ(agent.waitForExit(60), 1) << agent.output();
        EXPECT_THAT(agent.output(), HasSubstr("Exception thrown during initialization: "));
    }
}
