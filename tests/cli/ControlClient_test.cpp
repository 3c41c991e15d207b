// The command line trusts only a control channel of its own user: a socket
// folder that is a link, someone else's, or open to others, and a listener
// running as another user, are refused before anything is sent. Something
// else in the socket's place is named.
#include "cli/ControlClient.h"
#include "cli_process.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>

using namespace vantorell;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr unsigned Stranger = 4242;

std::string cliBinary() { return testutil::binaryDir().toStdString() + "/src/vantorell"; }

TEST(ControlChannelTrust, TheSocketFolderMustBeAPrivateFolderOfThisUser) {
    testutil::TempDir dir;
    const unsigned me = unsigned(::getuid());
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> make;  // returns the folder to judge
        const char *refusal;                                    // nullptr: trusted
    };
    const Case cases[] = {
        {"a private folder",
         [](const std::string &f) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             return f;
         },
         nullptr},
        {"nothing there", [](const std::string &f) { return f; }, nullptr},
        {"a folder others may enter",
         [](const std::string &f) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0755);
             return f;
         },
         "other users may enter it (mode 0755)"},
        {"a link to a private folder",
         [](const std::string &f) {
             fs::create_directory(f + ".real");
             ::chmod((f + ".real").c_str(), 0700);
             fs::create_directory_symlink(f + ".real", f);
             return f;
         },
         "it is a link, not a folder"},
        {"a file",
         [](const std::string &f) {
             testutil::writeFile(QString::fromStdString(f), "x");
             return f;
         },
         "it is not a folder"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.make(dir.str() + "/case" + std::to_string(++n));
        const auto refusal = cli::socketFolderRefusal(folder, me);
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_THAT(*refusal, HasSubstr(c.refusal));
            EXPECT_THAT(*refusal, HasSubstr("nothing was sent"));
        }
    }
    // Another user's folder is judged by its owner (only root can make one here).
    const std::string theirs = dir.str() + "/theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    if (::chown(theirs.c_str(), Stranger, Stranger) == 0) {
        const auto refusal = cli::socketFolderRefusal(theirs, me);
        ASSERT_TRUE(refusal);
        EXPECT_THAT(*refusal, HasSubstr("it belongs to user 4242, not to you"));
    }
}

// A listener at the socket path, in a child process that runs as `uid` from
// the moment it listens. It passes on what it receives through `received`
// and answers as an agent would, with a job name of its choosing.
pid_t fakeAgent(const std::string &socketPath, unsigned uid, int received) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fd);
        return pid;
    }
    // The peer's credentials are those it had when it called listen().
    if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(3);
    if (::listen(fd, 4) != 0) ::_exit(4);
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) ::_exit(5);
    char buffer[65536];
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        if (::write(received, buffer, size_t(n)) != n) break;
        const char answer[] = "{\"v\": 1, \"id\": 1, \"ok\": true, \"jobs\": [\"job4242\"]}\n";
        if (::write(client, answer, sizeof answer - 1) < 0) break;
    }
    ::_exit(0);
}

// `vantorell submit` against an impostor: refused with the reason, exit 1,
// and the impostor never sees the scene path or the e-mail address.
TEST(ControlChannelTrust, AnImpostorGetsNothingAndTheCommandFails) {
    struct Case {
        const char *name;
        unsigned folderMode;
        unsigned listenerUid;
        const char *reason;
    };
    const unsigned me = unsigned(::getuid());
    const Case cases[] = {
        {"a socket folder others may enter", 0755, me, "other users may enter it (mode 0755)"},
        {"a listener of another user", 0700, Stranger, "it runs as user 4242, not as you"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listenerUid != me && me != 0) {
            // Only root can run a listener as another user.
            continue;
        }
        testutil::TempDir dir;
        const std::string run = dir.str() + "/run", folder = run + "/Vantorell";
        fs::create_directories(folder);
        ::chmod(run.c_str(), 0700);
        ::chmod(folder.c_str(), c.folderMode);
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t agent = fakeAgent(folder + "/agent.sock", c.listenerUid, pipeFds[1]);
        ASSERT_GT(agent, 0);
        ::close(pipeFds[1]);

        const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin"};
        const clitest::Finished r = clitest::run(
            cliBinary(), {"submit", "/home/artist/secret/scene.blend", "--email", "artist@example.com"}, env,
            dir.str(), 60);
        ::kill(agent, SIGKILL);
        ::waitpid(agent, nullptr, 0);
        std::string received;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) received.append(buffer, size_t(n));
        ::close(pipeFds[0]);

        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.reason));
        EXPECT_THAT(r.err, HasSubstr("nothing was sent"));
        EXPECT_EQ(r.out.find("job4242"), std::string::npos) << r.out;
        EXPECT_EQ(received, "") << "the impostor read the request";
    }
}

// A folder where the socket belongs keeps any agent from listening: the
// command line says so instead of "no agent is running".
TEST(ControlChannelTrust, SomethingInTheSocketsPlaceIsNamed) {
    testutil::TempDir dir;
    const std::string run = dir.str() + "/run", folder = run + "/Vantorell";
    fs::create_directories(folder + "/agent.sock");
    ::chmod(run.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    const std::vector<std::string> env = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin"};
    const clitest::Finished r = clitest::run(cliBinary(), {"status"}, env, dir.str(), 60);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_THAT(r.err, HasSubstr("no agent can listen at \"" + folder + "/agent.sock\": a folder is in the socket's place"));
}

}  // namespace
