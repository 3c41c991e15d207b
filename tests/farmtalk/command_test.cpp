// One-shot commands against a small farm on loopback, directly and through a
// real SOCKS5 proxy (microsocks).
#include "farmtalk_testutil.h"
#include "testutil.h"

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves the declaration of this variable to the program; it passes the test's environment
// on to the proxy process.
extern char **environ;

using namespace vantorell;
using namespace fttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A farm that answers one-shot commands: each connection is served by
// `behaviour`, which gets the connection number and each message received.
class MiniFarm {
public:
    using Behaviour = std::function<bool(int connection, FarmConnection &c, const Message &m)>;  // false: hang up

    explicit MiniFarm(Behaviour behaviour) : behaviour_(std::move(behaviour)), thread_([this] { run(); }) {}
    ~MiniFarm() {
        // The thread sees the flag within one poll timeout of about 50 ms, unless it is in the
        // middle of writing an answer.
        stop_ = true;
        thread_.join();
    }
    Address address() const { return listener_.address(); }
    // Returns a copy made under the lock, because the farm's thread may still be adding messages.
    std::vector<Message> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    int connections() const { return connections_; }

private:
    // Serves one connection at a time: the next one is accepted after the present one has ended.
    // An agent that reconnects is therefore met by a farm that has finished with its old
    // connection.
    void run() {
        while (!stop_) {
            // The short timeout lets the loop look at stop_ even if nobody connects.
            pollfd p{listener_.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = listener_.accept();
            if (fd < 0) continue;
            // The first connection is number 0, and connections_ then already counts it.
            const int number = connections_++;
            // Lives for one round of the outer loop. When the behaviour returns false the inner
            // loop ends, this object goes out of scope and the peer sees a hang-up.
            FarmConnection c(fd, local_address(fd), {}, Key);
            try {
                bool open = true;
                while (open && !stop_) {
                    if (c.outgoing.len()) c.send();
                    pollfd q{fd, POLLIN, 0};
                    if (::poll(&q, 1, 50) <= 0) continue;
                    c.receive();
                    // One read can bring several messages. After a hang-up the remaining ones are
                    // neither recorded nor answered.
                    while (open && !c.message_list.empty()) {
                        Message m = std::move(c.message_list.front());
                        c.message_list.pop_front();
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            // Recorded before the behaviour can answer, so a test that has its
                            // answer is certain to find the request in seen().
                            seen_.push_back(m);
                        }
                        open = behaviour_(number, c, m);
                        // Writes the whole answer before the next message or a hang-up. A socket
                        // that takes no more is waited for, since one send() may write just a
                        // part.
                        while (c.outgoing.len()) {
                            wait_socket(fd, true, 5);
                            c.send();
                        }
                    }
                }
            } catch (const std::exception &) {
                // The agent went away.
            }
        }
    }

    Listener listener_;
    Behaviour behaviour_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<Message> seen_;
    // Declared last, so that it starts after the members which run() uses have been constructed.
    std::thread thread_;
};

// Answers "ping" with "pong" on the same sequence number.
bool pingPong(int, FarmConnection &c, const Message &m) {
    // Field 0 is the sequence number and field 1 the command. Other messages, such as the
    // introduction "iam", get no answer.
    if (m.size() >= 2 && m[1] == "ping") c.send({m[0].str(), "pong"});
    return true;
}

// A free port on loopback (closed again; the caller binds it at once).
int freePort() {
    // The system picks the port, and the listener closes when it goes out of scope. A test that
    // wants a refused connection uses the port just as it is.
    Listener l;
    return l.port;
}

// microsocks on loopback, stopped by its process id.
class Microsocks {
public:
    explicit Microsocks(const std::string &user = {}, const std::string &password = {}) {
        port = freePort();
        std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
        std::vector<char *> argv;
        // argv points into the strings of args, so args must not change between here and the
        // spawn.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The proxy's output goes to /dev/null and stays out of the test's own.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn reports failure through its return value. A pid of -1 keeps the destructor
        // from sending a signal.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once it accepts connections.
        const bool ready = testutil::eventually([&] {
            try {
                // The probe is a connection closed at once. While the proxy is not listening yet,
                // the attempt throws and is made again.
                close_socket(PendingSocket(std::nullopt).connect({"127.0.0.1", port}, 1));
                return true;
            } catch (const SocketError &) {
                return false;
            }
        });
        if (!ready) ADD_FAILURE() << "microsocks did not start";
    }
    ~Microsocks() {
        // The signal asks the proxy to end, and waitpid then collects it, so that no zombie
        // process stays behind.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    int port = 0;
};

// F_GETFD fails for a number that is not open, so counting the successes gives the number of open
// descriptors below 4096.
size_t openDescriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// Restores direct connections after a proxy test.
struct ProxyScope {
    // The proxy setting is shared by the whole process. The destructor clears it instead of
    // bringing back an earlier value, so these scopes may follow one another but should not be
    // nested.
    explicit ProxyScope(const SocksProxy &p) { SocksProxy::set(p); }
    ~ProxyScope() { SocksProxy::set({}); }
};

}  // namespace

TEST(FarmCommandTest, IntroducesItselfAndGetsTheAnswer) {
    MiniFarm farm(pingPong);
    FarmCommand cmd(Key, std::string("guid-host"), farm.address(), std::nullopt, "4.11");
    const auto answer = cmd.response({"ping"}, 10);
    ASSERT_TRUE(answer);
    EXPECT_THAT(texts(*answer), ElementsAre("pong"));
    const auto seen = farm.seen();
    // The introduction takes number 0, which moves the command to number 1. The farm answers with
    // that number, and response() takes it off before it returns "pong".
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(texts(seen[0]), ElementsAre("0", "iam", "guid-host", "False", "4.11"));
    EXPECT_THAT(texts(seen[1]), ElementsAre("1", "ping"));
    EXPECT_EQ(cmd.connection_attempts(), 1);
}

TEST(FarmCommandTest, WithoutNumbering) {
    // Without numbering the command itself is field 0. The farm sends it back as a second field,
    // and the answer below keeps both fields, since there is no number to take off.
    MiniFarm farm([](int, FarmConnection &c, const Message &m) {
        c.send({"pong", m[0].str()});
        return true;
    });
    FarmCommand cmd(Key, std::nullopt, farm.address(), std::nullopt, "", false);
    const auto answer = cmd.response({"ping"}, 10);
    ASSERT_TRUE(answer);
    EXPECT_THAT(texts(*answer), ElementsAre("pong", "ping"));
}

TEST(FarmCommandTest, ReconnectsAndResendsAfterAHangUp) {
    MiniFarm farm([](int connection, FarmConnection &c, const Message &m) {
        // The first connection is dropped after the request has been read, so the request is known
        // to have arrived and still has to be sent again.
        if (connection == 0) return false;
        return pingPong(connection, c, m);
    });
    FarmCommand cmd(Key, std::nullopt, farm.address());
    const auto answer = cmd.response({"ping"}, 20);
    ASSERT_TRUE(answer);
    EXPECT_THAT(texts(*answer), ElementsAre("pong"));
    EXPECT_EQ(cmd.connection_attempts(), 2);
    const auto seen = farm.seen();
    // The first entry is the same request on the dropped connection. No introduction appears,
    // because the command was given no identity.
    ASSERT_EQ(seen.size(), 2u);
    // A fresh connection numbers from 0 again.
    EXPECT_THAT(texts(seen[1]), ElementsAre("0", "ping"));
}

TEST(FarmCommandTest, TwoAnswersAtOnceGiveTheFirst) {
    MiniFarm farm([](int, FarmConnection &c, const Message &m) {
        // Both answers are queued before run() writes anything, so the second may already be there
        // when the first is taken. It is dropped.
        c.send({"0", "first"});
        c.send({"1", "second"});
        return true;
    });
    FarmCommand cmd(Key, std::nullopt, farm.address());
    const auto answer = cmd.response({"ping"}, 10);
    ASSERT_TRUE(answer);
    EXPECT_THAT(texts(*answer), ElementsAre("first"));
}

TEST(FarmCommandTest, SilentFarmWithOneAttemptGivesNothing) {
    MiniFarm farm([](int, FarmConnection &, const Message &) { return true; });
    // The time limit of 1.5 seconds comes from the constructor here, as response() is called
    // without one. The last argument allows a single attempt.
    FarmCommand cmd(Key, std::nullopt, farm.address(), 1.5, "", true, 1);
    EXPECT_FALSE(cmd.response({"ping"}));
    EXPECT_EQ(farm.connections(), 1);
}

TEST(FarmCommandTest, RefusedConnectionGivesNothing) {
    // Nothing listens on this port any more, so the connection is refused at once and the 5
    // seconds are not used up.
    const int port = freePort();
    FarmCommand cmd(Key, std::nullopt, {"127.0.0.1", port}, std::nullopt, "", true, 1);
    EXPECT_FALSE(cmd.response({"ping"}, 5));
    EXPECT_EQ(cmd.connection_attempts(), 1);
}

TEST(FarmCommandTest, FarmSpeakingNonsenseGivesNothing) {
    // Writes straight to the socket, past the framing of FarmConnection, so the agent reads bytes
    // that are no message. MSG_NOSIGNAL prevents a SIGPIPE if the agent has already gone.
    MiniFarm farm([](int, FarmConnection &c, const Message &) {
        ::send(c.socket, "xx:yy", 5, MSG_NOSIGNAL);
        return true;
    });
    FarmCommand cmd(Key, std::nullopt, farm.address(), 2.0, "", true, 1);
    EXPECT_FALSE(cmd.response({"ping"}));
}

TEST(SocksProxySockets, DirectWhenIncomplete) {
    {
        // A proxy needs both a host and a port. With either missing, sockets connect directly,
        // even if a user name and password are set.
        ProxyScope scope({"127.0.0.1", 0, "u", "p"});
        EXPECT_FALSE(make_socket().viaProxy());
    }
    {
        ProxyScope scope({"", 1080, "", ""});
        EXPECT_FALSE(make_socket().viaProxy());
    }
    ProxyScope scope({"127.0.0.1", 1080, "", ""});
    EXPECT_TRUE(make_socket().viaProxy());
}

TEST(SocksProxySockets, CommandThroughProxyWithoutAuthentication) {
    Microsocks proxy;
    MiniFarm farm(pingPong);
    // A user name without a password: no authentication is offered.
    ProxyScope scope({"127.0.0.1", proxy.port, "u", ""});
    // The farm is addressed by name here, so the name has to be resolved on the way through the
    // proxy.
    FarmCommand cmd(Key, std::string("guid"), {"localhost", farm.address().port});
    const auto answer = cmd.response({"ping"}, 10);
    ASSERT_TRUE(answer);
    EXPECT_THAT(texts(*answer), ElementsAre("pong"));
}

TEST(SocksProxySockets, EngineThroughAuthenticatingProxy) {
    Microsocks proxy("u", "p");
    ProxyScope scope({"127.0.0.1", proxy.port, "u", "p"});
    Listener farmSide;
    // Can return before accept() is called below, because the system completes the connection in
    // the listener's queue.
    const int fd = make_socket().connect({"localhost", farmSide.port}, 5);
    // The engine serves its connections from one loop, which a blocking socket could bring to a
    // halt.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    const int peerFd = farmSide.accept();
    ASSERT_GE(peerFd, 0);

    // A megabyte each way, whole, over the socket curl handed over.
    FarmTalk engine([](std::string_view) {});
    auto c = std::make_unique<FarmConnection>(fd, local_address(fd));
    c->setupSender(Key);
    engine.add_connection(std::move(c));
    FarmConnection peer(peerFd, local_address(peerFd), {}, Key);
    const std::string blob = random_bytes(1 << 20);
    engine.send({"filewrite", Field::view(blob), "name"});
    engine.fill_ready_connections();
    // One thread drives both ends in turn. A megabyte may not fit in the socket buffers, so the
    // engine can write more only after the peer has read; driving one end to completion first
    // could hang.
    while (peer.message_list.empty()) {
        engine.txrx(0.05);
        if (::poll(std::vector<pollfd>{{peerFd, POLLIN, 0}}.data(), 1, 50) > 0) peer.receive();
    }
    // The sequence number plus the three fields sent, which puts the data at index 2. The engine
    // takes the number off what it receives, so on the way back the data is at index 1.
    ASSERT_EQ(peer.message_list.front().size(), 4u);
    EXPECT_TRUE(peer.message_list.front()[2].data() == blob);
    peer.send({"0", "filewrite", Field::view(blob), "back"});
    std::vector<Message> got;
    while (got.empty()) {
        // Repeated in the loop, because one call writes just what the socket will take at that
        // moment.
        peer.send();
        engine.txrx(0.2);
        got = engine.incoming_messages();
    }
    EXPECT_TRUE(got[0][1].data() == blob);
}

TEST(SocksProxySockets, WrongPasswordFailsCleanly) {
    Microsocks proxy("u", "p");
    Listener farmSide;
    // Counted after the proxy and the listener are up, so their descriptors are part of both
    // counts and a difference can come only from the attempts.
    const size_t fdsBefore = openDescriptors();
    {
        ProxyScope scope({"127.0.0.1", proxy.port, "u", "wrong"});
        try {
            close_socket(make_socket().connect(farmSide.address(), 5));
            FAIL() << "connected with a wrong password";
        } catch (const SocketError &e) {
            EXPECT_THAT(e.what(), HasSubstr("SOCKS5"));
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("wrong")));  // no password in the text
            EXPECT_THAT(e.what(), HasSubstr("rejected"));               // curl's reason
        }
        // The same refusal seen through a command: response() gives nothing where the bare socket
        // throws.
        FarmCommand cmd(Key, std::nullopt, farmSide.address(), std::nullopt, "", true, 1);
        EXPECT_FALSE(cmd.response({"ping"}, 3));
    }
    {
        // No credentials for a proxy that wants them.
        ProxyScope scope({"127.0.0.1", proxy.port, "", ""});
        // close_socket matters only if the connection succeeds against expectation; the descriptor
        // is then not lost.
        EXPECT_THROW(close_socket(make_socket().connect(farmSide.address(), 5)), SocketError);
    }
    // The sockets of failed attempts are closed, not left behind.
    EXPECT_EQ(openDescriptors(), fdsBefore);
}

TEST(SocksProxySockets, ProxyNotListening) {
    ProxyScope scope({"127.0.0.1", freePort(), "", ""});
    try {
        // The target plays no part, since the attempt already fails at the proxy, and the message
        // has to name the proxy for that reason.
        close_socket(make_socket().connect({"127.0.0.1", 9}, 5));
        FAIL();
    } catch (const SocketError &e) {
        EXPECT_THAT(e.what(), HasSubstr("through the SOCKS5 proxy 127.0.0.1:"));
    }
}

TEST(FarmCommandTest, FarmThatAlwaysHangsUpIsTriedUntilTheDeadline) {
    MiniFarm farm([](int, FarmConnection &, const Message &) { return false; });
    FarmCommand cmd(Key, std::nullopt, farm.address(), 2.0);
    EXPECT_FALSE(cmd.response({"ping"}));
    // The number of attempts within two seconds depends on timing, so the test asks just for more
    // than two. No limit on attempts is given here, which leaves the deadline to end them.
    EXPECT_GT(cmd.connection_attempts(), 2);
}

TEST(FarmCommandTest, ConnectTimeOutWithOneAttempt) {
    // A listener whose queue is full lets further connection attempts hang.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one, and getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The smallest queue, so that a few connections which nobody accepts are enough to fill it.
    ASSERT_EQ(::listen(fd, 0), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const Address full{"127.0.0.1", ntohs(a.sin_port)};
    // Kept open to the end of the test, so that they go on occupying the queue. They are
    // non-blocking because those that find no room would otherwise hang in connect().
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    FarmCommand cmd(Key, std::nullopt, full, 1.0, "", true, 1);
    EXPECT_FALSE(cmd.response({"ping"}));
    EXPECT_EQ(cmd.connection_attempts(), 1);
    for (int s : fillers) ::close(s);
    ::close(fd);
}
