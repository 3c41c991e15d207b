// The built programs together: the reference farm, an agent started with
// -hide, and the `vantorell` command line submitting a scene, waiting for it
// and finding the frames in the output folder.
#include "agent_process.h"
#include "cli_process.h"

#include <QDir>
#include <QFileInfo>

using namespace tractortest;
using namespace clitest;
using json = nlohmann::json;

namespace {

std::string cliBinary() { return testutil::binaryDir().toStdString() + "/src/vantorell"; }
// VANTORELL_SOURCE_TREE comes from the build as a string macro, so fixtures are read from the
// source tree and need no install step.
std::string fixture(const std::string &rel) { return std::string(VANTORELL_SOURCE_TREE) + "/tests/cli/fixtures/" + rel; }

// Copies a folder recursively, creating the target first. QFile::copy does not overwrite and its
// result is ignored here, so give it a fresh target. Hidden entries are not listed without
// QDir::Hidden and stay behind.
void copyTree(const QString &from, const QString &to) {
    QDir().mkpath(to);
    // NoDotAndDotDot matters: with "." in the list the recursion would enter the same folder again
    // without end.
    for (const QFileInfo &i : QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (i.isDir())
            copyTree(i.filePath(), to + "/" + i.fileName());
        else
            QFile::copy(i.filePath(), to + "/" + i.fileName());
    }
}

class CommandLineWithAgent : public ::testing::Test {
protected:
    // The order counts: the farm must exist before its port can go into the environment, and both
    // port and settings must be in place before a test starts an agent or a command.
    void SetUp() override {
        farm = std::make_unique<FarmSim>(env.dir.str() + "/farm");
        env.useFarmPort(farm->port());
        env.writeSettings("[Main]\nAgentGUID = abc123\nlastemail = artist@example.com\ntosver = 1\n");
        scratch = env.dir.str() + "/scratch";
        // run() opens its output files in this folder but does not create it; without it every
        // command would seem to print nothing.
        QDir().mkpath(QString::fromStdString(scratch));
    }

    // Each call gets its own numbered output files from run(). A command still going after
    // `seconds` is killed and reports status -1, so it fails any check for a real exit status.
    Finished cli(const std::vector<std::string> &args, double seconds = 120) {
        return run(cliBinary(), args, env.environment(), scratch, seconds);
    }

    // Polls by running `status --json` again and again, each try limited to 10 seconds. The exit
    // status is tested before the output is parsed, since value() throws on anything but a JSON
    // object and a command that found no agent need not print one.
    bool agentOnline(double seconds = 60) {
        return eventually(
            [&] {
                const Finished r = cli({"status", "--json"}, 10);
                return r.status == 0 && json::parse(r.out, nullptr, false).value("online", false);
            },
            seconds);
    }

    // Declared before the farm so that it is destroyed after it: the farm's folder lies inside
    // env.dir.
    agenttest::AgentEnv env;
    std::unique_ptr<FarmSim> farm;
    std::string scratch;
};

}  // namespace

TEST_F(CommandLineWithAgent, WithoutAnAgentItSaysHowToStartOne) {
    const Finished r = cli({"status"});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("no Vantorell Agent is running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vantorell --start"), std::string::npos) << r.err;
    // Usage errors come first, help needs no agent.
    EXPECT_EQ(cli({"frobnicate"}).status, 2);
    const Finished help = cli({"submit", "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the same
    // form is used for the job name and the table heading below.
    EXPECT_EQ(help.out.rfind("Usage: vantorell submit SCENE", 0), 0u) << help.out;
}

#ifdef VANTORELL_HAVE_AGENT
TEST_F(CommandLineWithAgent, SubmitWaitDeliversTheFramesAndEveryCommandAnswers) {
    // A Child stops its process when it goes out of scope, so the agent also ends when an ASSERT
    // leaves the test early.
    Child agent(agenttest::agentBinary(), {"-hide"}, env.environment(), scratch + "/agent.out");
    ASSERT_TRUE(agentOnline()) << agent.output() << env.log();

    // The job is submitted from a copy, so anything written next to the scene stays out of the
    // source tree.
    const QString shot = QString::fromStdString(env.dir.str() + "/work/demo_shot");
    copyTree(QString::fromStdString(fixture("demo_shot")), shot);
    const std::string out = env.dir.str() + "/frames";
    const Finished submitted = cli({"submit", shot.toStdString() + "/scene.blend", "--app", "Blender", "--frames", "1-3",
                               "--output", out, "--power", "8", "--wait"},
                              180);
    ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err << env.log() << farm->log();
    // The first line of output is taken as the job's name, and every later check builds on it.
    // With no newline find() gives npos and the whole output is taken; the prefix check then
    // decides.
    const std::string name = submitted.out.substr(0, submitted.out.find('\n'));
    ASSERT_EQ(name.rfind("job", 0), 0u) << submitted.out;
    // Plain lines off a terminal: the upload, the render, the delivery.
    EXPECT_NE(submitted.out.find("Uploaded " + name), std::string::npos) << submitted.out;
    EXPECT_NE(submitted.out.find(name + "  downloaded"), std::string::npos) << submitted.out;
    EXPECT_NE(submitted.out.find("Frames delivered to " + out), std::string::npos) << submitted.out;
    EXPECT_EQ(submitted.out.find('\r'), std::string::npos) << "no bar redrawn off a terminal";
    for (int frame = 1; frame <= 3; ++frame) {
        // The frame number is padded with zeros to four digits: for a job named job5, frame 3 is
        // looked for as job5_0003.png.
        const QString file = QString::fromStdString(out) + QString("/%1_%2.png").arg(QString::fromStdString(name)).arg(frame, 4, 10, QChar('0'));
        // QFileInfo reports size 0 for a missing file, so this one check covers both a missing and
        // an empty frame.
        EXPECT_TRUE(QFileInfo(file).size() > 0) << file.toStdString() << "\n"
                                                << QDir(QString::fromStdString(out)).entryList().join(" ").toStdString();
    }

    const Finished table = cli({"jobs"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.rfind("JOB", 0), 0u) << table.out;
    EXPECT_NE(table.out.find(name), std::string::npos) << table.out;
    const json listed = json::parse(cli({"jobs", "--json"}).out, nullptr, false);
    ASSERT_TRUE(listed.is_object());
    // Without this flag a list that lacks the job would pass, as the checks inside the loop would
    // not run.
    bool found = false;
    for (const auto &j : listed["jobs"])
        if (j["name"] == name) {
            found = true;
            EXPECT_EQ(j["state"], "downloaded");
            EXPECT_EQ(j["delivered"], 3);
        }
    EXPECT_TRUE(found) << listed;

    const Finished logs = cli({"logs", name});
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_NE(logs.out.find("Frame 3 finished"), std::string::npos) << logs.out;

    const Finished status = cli({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("online"), std::string::npos) << status.out;
    // The account shown is the AgentGUID that SetUp wrote to the settings.
    EXPECT_NE(status.out.find("abc123"), std::string::npos) << status.out;

    // Refusals, each with its own exit status and a reason.
    const Finished invalid = cli({"submit", shot.toStdString() + "/scene.blend", "--frames", "9-x", "--output", out});
    EXPECT_EQ(invalid.status, 3) << invalid.err;
    EXPECT_NE(invalid.err.find("[frames]"), std::string::npos) << invalid.err;
    const Finished unknown = cli({"hold", "job999999"});
    EXPECT_EQ(unknown.status, 3) << unknown.err;
    // With --json the refusal is read from standard output as an object with an error code, not as
    // text from standard error.
    const Finished unknownJson = cli({"cancel", "job999999", "--json"});
    EXPECT_EQ(unknownJson.status, 3);
    EXPECT_EQ(json::parse(unknownJson.out, nullptr, false)["error"]["code"], "not_found") << unknownJson.out;
    EXPECT_EQ(cli({"logs", "job999999"}).status, 3);

    // The agent is running: --start says so and leaves it alone.
    const Finished again = cli({"--start"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;
    // Asks about the very process started above, so an agent that was replaced by a new one would
    // fail here.
    EXPECT_TRUE(agent.running());
}

TEST_F(CommandLineWithAgent, StartLaunchesAHiddenAgentAndWaitsForItToComeOnline) {
    // The command line launches this agent, so it is not our child and cannot be waited for. The
    // pid is handed over before the first ASSERT, so a failed check still ends the agent; pid 0
    // means there is nothing to kill.
    Stray started;
    const Finished r = cli({"--start", "status", "--json"}, 120);
    const json status = json::parse(r.out, nullptr, false);
    if (status.is_object()) started.set(status.value("pid", 0));
    ASSERT_EQ(r.status, 0) << r.out << r.err << env.log();
    EXPECT_NE(r.err.find("Starting the Vantorell Agent"), std::string::npos) << r.err;
    EXPECT_EQ(status["online"], true) << r.out;
    EXPECT_GT(status.value("pid", 0), 0);
    EXPECT_TRUE(env.logged("Control channel listening at")) << env.log();
}

// `--start` without a display runs the agent offscreen instead of letting Qt
// abort it; an agent that cannot start is quoted, not sent to an empty log.
TEST_F(CommandLineWithAgent, StartWithoutADisplayRunsOffscreenOrSaysWhyNot) {
    struct Case {
        const char *name;
        const char *platform;  // QT_QPA_PLATFORM; nullptr: none, and no display either
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"no display", nullptr, 0, "There is no display: the agent runs offscreen"},
        {"a platform Qt cannot load", "nonexistent", 1, "Could not find the Qt platform plugin \"nonexistent\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are filtered out for each case, so a platform or display set for the test
        // run cannot decide the result.
        std::vector<std::string> environment;
        for (const std::string &e : env.environment())
            if (e.rfind("QT_QPA_PLATFORM=", 0) != 0 && e.rfind("DISPLAY=", 0) != 0) environment.push_back(e);
        if (c.platform) environment.push_back(std::string("QT_QPA_PLATFORM=") + c.platform);
        // Scoped to one pass of the loop: the first case's agent is ended before the next
        // `--start`, which would otherwise find it already running.
        Stray started;
        const Finished r = run(cliBinary(), {"--start", "status", "--json"}, environment, scratch, 120);
        const json status = json::parse(r.out, nullptr, false);
        if (status.is_object()) started.set(status.value("pid", 0));
        EXPECT_EQ(r.status, c.status) << r.out << r.err << env.log();
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The failing case need not print JSON, and indexing a value that did not parse would
        // throw.
        if (c.status == 0) {
            EXPECT_EQ(status["online"], true) << r.out;
        }
    }
}
#endif
