// The command line against a scripted agent: `submit --wait` reports a job
// uploaded without one of its files with the file and the reason, and fails,
// though the job goes on to be delivered; `status` exits 5 while offline.
#include "cli_process.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

using json = nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

std::string cliBinary() { return testutil::binaryDir().toStdString() + "/src/vantorell"; }

// Answers one connection as the agent would for a submission that is then
// uploaded and delivered; the upload's end carries `failed`.
class ScriptedAgent {
public:
    // `dropsAfterSubmit`: the first connection ends once the job renders; the
    // next subscription finds it delivered.
    ScriptedAgent(const std::string &socketPath, json failed, bool online = true, json known = json::array(),
                  bool dropsAfterSubmit = false)
        : failed_(std::move(failed)), online_(online), known_(std::move(known)), drops_(dropsAfterSubmit) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            ADD_FAILURE() << "cannot listen at " << socketPath;
        thread_ = std::thread([this] { serve(); });
    }
    // The command line's exit closes the connection, which ends the script.
    ~ScriptedAgent() {
        thread_.join();
        ::close(listener_);
        if (client_ >= 0) ::close(client_);
    }

private:
    void send(const json &line) {
        const std::string text = line.dump() + "\n";
        // The command may be gone already (a submission not waited for).
        if (::send(client_, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
    }
    void serve() {
        for (int connection = 0; connection < (drops_ ? 2 : 1); ++connection) {
            if (!serveOne()) return;
            if (client_ >= 0) ::close(client_);
            client_ = -1;
        }
    }
    static json job5(const char *state) {
        return {{"name", "job5"}, {"state", state}, {"progress", "100%"},         {"frames", 1},
                {"delivered", 1}, {"held", false},  {"output_folder", "/renders"}};
    }
    // False when the connection did not come or ended on its own.
    bool serveOne() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return false;
        client_ = ::accept(listener_, nullptr, nullptr);
        if (client_ < 0) return false;
        std::string buffer;
        char chunk[4096];
        pollfd c{client_, POLLIN, 0};
        while (::poll(&c, 1, 60000) > 0) {
            const ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                const json request = json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                if (!request.is_object()) continue;
                const json id = request.value("id", json());
                const std::string cmd = request.value("cmd", "");
                if (cmd == "status") {
                    send({{"v", 1},
                          {"id", id},
                          {"ok", true},
                          {"online", online_},
                          {"farm", online_ ? json("127.0.0.1:48781") : json(nullptr)},
                          {"account", "abc123"},
                          {"uploads", json::array()},
                          {"queued", 0},
                          {"pid", 1}});
                } else if (cmd == "subscribe") {
                    send({{"v", 1},
                          {"id", id},
                          {"ok", true},
                          {"subscribed", true},
                          {"online", true},
                          {"uploads", json::array()},
                          {"jobs", known_}});
                    // A watcher of known jobs has what the test looks at: the agent goes.
                    if (!known_.empty()) {
                        ::close(client_);
                        client_ = -1;
                        return false;
                    }
                } else if (cmd == "submit") {
                    send({{"v", 1}, {"id", id}, {"ok", true}, {"jobs", {"job5"}}, {"left_out", leftOutAtSubmit}});
                    json end = {{"v", 1},     {"event", "upload"}, {"job", "job5"},
                                {"done", 10}, {"total", 10},       {"open", false}};
                    if (!failed_.empty()) end["failed"] = failed_;
                    send(end);
                    if (drops_) {
                        // The agent restarts while the job renders.
                        send({{"v", 1}, {"event", "job"}, {"job", job5("rendering")}});
                        known_ = json::array({job5("downloaded")});
                        return true;
                    }
                    send({{"v", 1}, {"event", "job"}, {"job", job5("downloaded")}});
                }
            }
        }
        return false;
    }

    json failed_;
    bool online_ = true;
    json known_;
    bool drops_ = false;

public:
    json leftOutAtSubmit = json::array();

private:
    int listener_ = -1;
    int client_ = -1;
    std::thread thread_;
};

// RUN/Vantorell, both private, as the agent makes them; returns the latter.
std::string privateSocketFolder(const std::string &run) {
    const std::string folder = run + "/Vantorell";
    fs::create_directories(folder);
    ::chmod(run.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

// A file the job folder holds but cannot send (a pipe) is named when the job
// is queued; waiting for the job then ends in failure though it is delivered.
TEST(SubmitWait, AFileTheAnalysisLeftOutIsNamedAndWaitingFails) {
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "--wait" : "queued only");
        testutil::TempDir dir;
        const std::string run = dir.str() + "/run", folder = privateSocketFolder(run);
        ScriptedAgent agent(folder + "/agent.sock", json::array());
        agent.leftOutAtSubmit = json::array({{{"name", "cache.pipe"}, {"error", "Not a regular file"}}});
        const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args{"submit", "/p/scene.blend"};
        if (wait) args.push_back("--wait");
        const clitest::Finished r = clitest::run(cliBinary(), args, env, dir.str(), 60);
        EXPECT_THAT(r.err, HasSubstr("Left out of the job: cache.pipe (Not a regular file)"));
        EXPECT_EQ(r.status, wait ? 7 : 0) << r.out << r.err;
    }
}

TEST(SubmitWait, AFileLeftOutOfTheUploadIsNamedAndTheCommandFails) {
    struct Case {
        const char *name;
        json failed;
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"every file sent", json::array(), 0, "Frames delivered to /renders"},
        {"a file left out", json{{{"name", "cache.pipe"}, {"error", "Not a regular file"}}}, 7,
         "Left out of job5: cache.pipe (Not a regular file)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string run = dir.str() + "/run", folder = privateSocketFolder(run);
        ScriptedAgent agent(folder + "/agent.sock", c.failed);
        const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin"};
        const clitest::Finished r =
            clitest::run(cliBinary(), {"submit", "/p/scene.blend", "--wait"}, env, dir.str(), 60);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
    }
}

// A connection lost while following: the command connects again and
// follows the job to its delivery, rather than failing a job that succeeds.
TEST(SubmitWait, ALostConnectionIsMadeAgainAndTheJobFollowedToItsEnd) {
    testutil::TempDir dir;
    const std::string run = dir.str() + "/run", folder = privateSocketFolder(run);
    ScriptedAgent agent(folder + "/agent.sock", json::array(), true, json::array(), true);
    const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin",
                                          "VANTORELL_RECONNECT_TIMEOUT=20"};
    const clitest::Finished r = clitest::run(cliBinary(), {"submit", "/p/scene.blend", "--wait"}, env, dir.str(), 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("connecting again"));
    EXPECT_THAT(r.out, HasSubstr("Frames delivered to /renders"));
}

// `watch --json --initial` starts with the jobs the agent knows, as job events.
TEST(WatchCommand, InitialPrintsTheKnownJobsFirst) {
    const json known = json::array({{{"name", "job5"}, {"state", "rendering"}, {"progress", "10%"}},
                                    {{"name", "job6"}, {"state", "uploading"}, {"progress", "0%"}}});
    for (const bool initial : {false, true}) {
        SCOPED_TRACE(initial ? "--initial" : "events only");
        testutil::TempDir dir;
        const std::string run = dir.str() + "/run", folder = privateSocketFolder(run);
        ScriptedAgent agent(folder + "/agent.sock", json::array(), true, known);
        const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args{"watch", "--json"};
        if (initial) args.push_back("--initial");
        const clitest::Finished r = clitest::run(cliBinary(), args, env, dir.str(), 60);
        std::vector<json> lines;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line, nullptr, false));
        if (!initial) {
            EXPECT_TRUE(lines.empty()) << r.out;
            continue;
        }
        ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(lines[i]["event"], "job");
            EXPECT_EQ(lines[i]["job"], known[i]);
        }
    }
}

TEST(StatusCommand, ExitsFiveWhileTheAgentIsOffline) {
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "offline");
        testutil::TempDir dir;
        const std::string run = dir.str() + "/run", folder = privateSocketFolder(run);
        ScriptedAgent agent(folder + "/agent.sock", json::array(), online);
        const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin"};
        const clitest::Finished r = clitest::run(cliBinary(), {"status"}, env, dir.str(), 60);
        EXPECT_EQ(r.status, online ? 0 : 5) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("abc123")) << "the state is printed either way";
    }
}

}  // namespace
