// The tractor against the real farm server (vantorell-farmsim) on loopback:
// going online, requests, a farm restart, what the farm pushes, files both
// ways and the SOCKS5 proxy path.
#include "tractor_e2e_farm.h"

#include "jobs/JobQueue.h"

#include <gmock/gmock.h>

#include <QFile>
#include <QFileInfo>

#include <random>

using namespace vantorell;
using namespace tractortest;
using ::testing::ElementsAre;
using ::testing::Optional;

namespace {

// The seed makes the bytes the same on every run, and different seeds give different contents, so
// a file that ends up under another's name fails its comparison. Only the low eight bits of each
// draw are used.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = char(gen() & 0xff);
    return out;
}

// Parent folders are created first, so a nested path such as job7/out/frame.bin can be written
// into an empty environment.
void writeBytes(const std::string &path, const std::string &bytes) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    testutil::writeFile(QString::fromStdString(path), bytes);
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". A text without the part gives 0.
size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool exists(const std::string &path) { return QFileInfo::exists(QString::fromStdString(path)); }

// A farmsim process and a tractor set up to reach it. The farm is declared
// after the environment so it is stopped before the settings are restored.
struct OnFarmSim {
    // The farm takes its folder from env and the tractor takes its settings from both, so these
    // three members must stay in this order.
    TractorEnv env;
    FarmSim farm{env.dir.str()};
    std::unique_ptr<Tractor> tractor;
    std::mutex mutex;
    std::vector<std::string> seen;  // the tractor's signals, in order
    // Counted apart from seen, so that a test can compare seen with an exact list. It is atomic
    // because the signal handler raises it while the test polls it.
    std::atomic<int> reconnected{0};

    // Everything the tractor should find in its settings has to be in env before env.setup() is
    // called. The farm member is already constructed here, so its port is known. Version 4.12 is
    // the one installed subversion, which lets a test ask for one that is there and one that is
    // not.
    explicit OnFarmSim(double receiveStallSeconds = 60) {
        env.receiveStallSeconds = receiveStallSeconds;
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        env.installed = {4.12};
        tractor = std::make_unique<Tractor>(env.setup());
        Tractor *t = tractor.get();
        // These connections name no receiver object, so Qt runs each lambda directly in the thread
        // that emits the signal. That is why the handlers touch only the atomic counter or go
        // through note() and its lock.
        QObject::connect(t, &Tractor::on_reconnected, [this] { ++reconnected; });
        QObject::connect(t, &Tractor::on_should_quit, [this] { note("quit"); });
        QObject::connect(t, &Tractor::on_clear_guids, [this] { note("clear_guids"); });
        QObject::connect(t, &Tractor::on_received_notifications,
                         [this](const nlohmann::ordered_json &n) { note("note " + n.dump()); });
        QObject::connect(t, &Tractor::on_should_restart,
                         [this](bool now, double v) { note(fmt::format("restart {} {}", now, v)); });
    }
    // The mutex, seen and reconnected are declared after the tractor and therefore destroyed
    // before it, while its signal handlers use them. Joining in the body ends the tractor's run
    // while they still exist, and the farm is stopped only after that.
    ~OnFarmSim() {
        tractor->start_stopping();
        tractor->join();
        farm.stop();
    }
    // Queues jobs the way the agent does before the tractor runs.
    void queueJob(const std::string &name, bool registered) {
        // The queue is opened on the environment's own folder, the one the tests also read back.
        // With registered false the job is left for the tractor to register with the farm.
        JobQueue q(env.dir.str());
        q.add_job(Job::from_map({{"jobname", name}, {"renderapp", "Blender 3.6"}}), {});
        if (registered) q.mark_job_as_registered(name);
        q.close();
    }
    // Starts the tractor and waits until the farm has its introduction.
    void goOnline() {
        tractor->start();
        // Both ends are checked: the tractor must count itself online and the farm must have
        // logged the introduction. ASSERT_TRUE returns from this helper only, not from the test
        // that called it.
        ASSERT_TRUE(eventually([&] { return env.online && farm.logged("iam abc123-workstation receiving=True"); }))
            << farm.log();
    }
    void note(std::string s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::move(s));
    }
    // The whole text has to match, arguments included: "restart true 4.12" is not found by
    // "restart". The lock allows polling while handlers append.
    bool sawSignal(const std::string &s) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), s) != seen.end();
    }
    std::string incoming(const std::string &rel) const { return env.dir.str() + "/incoming/" + rel; }
    std::string outgoing(const std::string &rel) const { return env.dir.str() + "/outgoing/" + rel; }
    std::string received(const std::string &rel) const { return farm.stateDir() + "/received/abc123/" + rel; }
};

}  // namespace

TEST(TractorE2E, GoesOnlineAndGetsItsRequestsAnswered) {
    OnFarmSim s;
    // Queued unregistered before the start, so the "job5 registered" line in the farm's log can
    // only follow from the tractor registering it after going online.
    s.queueJob("job5", false);
    s.goOnline();
    EXPECT_TRUE(s.farm.logged("iam abc123-workstation receiving=True version=PC 4.11 (Active)")) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.farm.logged("job5 registered"); })) << s.farm.log();

    const auto numbers = s.tractor->send_and_wait(request::JobNumbers{3}).value();
    ASSERT_EQ(numbers.size(), 3u);
    for (size_t i = 0; i < numbers.size(); ++i) {
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The substr(3) below then cuts off "job" and leaves the number.
        ASSERT_EQ(numbers[i].rfind("job", 0), 0u) << numbers[i];
        // The first number has no predecessor to compare with; each later one must be exactly one
        // higher, as in job6, job7, job8.
        if (i) {
            EXPECT_EQ(std::stoll(numbers[i].substr(3)), std::stoll(numbers[i - 1].substr(3)) + 1);
        }
    }
    EXPECT_NE(numbers[0], "job5");

    EXPECT_EQ(s.tractor->send_and_wait(request::AccountStatus{}).value(), "Active");
    const auto statuses = s.tractor->send_and_wait(request::AccountsStatuses{{"abc123", "closed77"}}).value();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses.at("abc123"), AccountStatusValue(AccountStatus::Active));
    EXPECT_EQ(statuses.at("closed77"), AccountStatusValue(AccountStatus::Invalid));

    // Our own job is held ("ok"); another's is refused by name ("nak").
    EXPECT_THAT(s.tractor->send_and_wait(request::HoldJobs{{"job5"}, true})->failed, ElementsAre());
    // The held list is polled apart from the request's own answer, because the tractor's list need
    // not have changed by the time the answer is in.
    EXPECT_TRUE(eventually([&] { return s.tractor->heldjobs() == std::vector<std::string>{"job5"}; }));
    // Holding job5 a second time is no failure, so only job404 comes back.
    EXPECT_THAT(s.tractor->send_and_wait(request::HoldJobs{{"job5", "job404"}, true})->failed, ElementsAre("job404"));
    EXPECT_THAT(s.tractor->send_and_wait(request::HoldJobs{{"job5"}, false})->failed, ElementsAre());
    EXPECT_TRUE(eventually([&] { return s.tractor->heldjobs().empty(); }));
}

TEST(TractorE2E, ReconnectsAfterTheFarmRestarts) {
    OnFarmSim s;
    s.goOnline();
    EXPECT_EQ(s.reconnected, 0);
    // The tractor was set up with this port, so the new farm process has to listen on the same one
    // to be found again.
    const int port = s.farm.port();
    EXPECT_TRUE(s.farm.stop());
    // Waiting for the offline state first keeps the later online check from passing on the old
    // conversation.
    EXPECT_TRUE(eventually([&] { return !s.env.online; }));
    s.farm.start(port);
    ASSERT_EQ(s.farm.port(), port);
    EXPECT_TRUE(eventually([&] { return s.reconnected == 1; }));
    EXPECT_TRUE(eventually([&] { return s.env.online.load(); }));
    // The new farm process knows the account and answers.
    EXPECT_EQ(s.tractor->send_and_wait(request::AccountStatus{}).value(), "Active");
    EXPECT_EQ(s.tractor->send_and_wait(request::JobNumbers{1})->size(), 1u);
}

TEST(TractorE2E, FarmPushesReachTheTractor) {
    OnFarmSim s;
    s.goOnline();

    s.farm.push({"note", R"([{"id":1,"text":"hello"}])"});
    // The expected text is the signal's "note " prefix plus the dumped JSON. ordered_json keeps
    // the keys in the order sent, so id stays before text.
    EXPECT_TRUE(eventually([&] { return s.sawSignal(R"(note [{"id":1,"text":"hello"}])"); }));

    // A held job waits in the queue instead of uploading, so the cancel finds it there.
    s.farm.push({"hold", "job5", "job6", "job9"});
    EXPECT_TRUE(eventually([&] { return s.tractor->heldjobs() == std::vector<std::string>{"job5", "job6", "job9"}; }));
    s.queueJob("job6", true);
    s.farm.push({"cancel", "job6"});
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job6 cancelled (was in job queue)"); }));
    // Each poll opens the queue afresh from the folder, so this checks what is stored there and
    // not a copy held by the test.
    EXPECT_TRUE(eventually([&] { return JobQueue(s.env.dir.str()).jobs(true, true).empty(); }));
    // A hold without names replaces the list with an empty one, which releases all three jobs.
    s.farm.push({"hold"});
    EXPECT_TRUE(eventually([&] { return s.tractor->heldjobs().empty(); }));

    // An installed subversion is a restart; a missing one is reported to the farm.
    s.farm.push({"restart", R"({"now": true, "version_number": 4.12})"});
    EXPECT_TRUE(eventually([&] { return s.sawSignal("restart true 4.12"); }));
    s.farm.push({"restart", R"({"now": true, "version_number": 4.13})"});
    EXPECT_TRUE(eventually([&] {
        return s.farm.logged("agent reports subversion_error") &&
               s.farm.logged("Agent told to run subversion 4.13 but it is not installed");
    })) << s.farm.log();
    // Without a body the restart arrives as now = false and version 0, hence "restart false 0".
    s.farm.push({"restart"});
    EXPECT_TRUE(eventually([&] { return s.sawSignal("restart false 0"); }));

    s.farm.push({"clear_guids"});
    EXPECT_TRUE(eventually([&] { return s.sawSignal("clear_guids"); }));
    s.farm.push({"exit"});
    EXPECT_TRUE(eventually([&] { return s.sawSignal("quit"); }));

    // seen is read directly here, so the lock is taken by hand. Each push was waited for before
    // the next, which fixes the order. The request for 4.13 leaves no entry, since it was reported
    // to the farm instead of raising a restart.
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_THAT(s.seen, ElementsAre(R"(note [{"id":1,"text":"hello"}])", "restart true 4.12", "restart false 0",
                                    "clear_guids", "quit"));
    EXPECT_EQ(s.reconnected, 0);
}

TEST(TractorE2E, SendsTheOutgoingFolderToTheFarm) {
    OnFarmSim s;
    const std::string report = randomBytes(300000, 1);  // a few chunks
    const std::string frame = randomBytes(5000, 2);
    writeBytes(s.outgoing("report.bin"), report);
    writeBytes(s.outgoing("job7/out/frame.bin"), frame);
    writeBytes(s.outgoing(".unfinished.bin"), "still being written");
    s.goOnline();

    // The tractor removes a file from the outgoing folder once it is sent, so its disappearance
    // marks the end of the transfer.
    EXPECT_TRUE(eventually([&] { return !exists(s.outgoing("report.bin")) && !exists(s.outgoing("job7/out/frame.bin")); }))
        << s.farm.log();
    EXPECT_TRUE(s.env.logs.contains("Sent 300,000-byte file report.bin"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 raw bytes.
    EXPECT_TRUE(slurpFile(s.received("report.bin")) == report);
    EXPECT_TRUE(slurpFile(s.received("job7/out/frame.bin")) == frame);
    EXPECT_TRUE(exists(s.outgoing(".unfinished.bin")));
    EXPECT_FALSE(exists(s.received(".unfinished.bin")));
    EXPECT_FALSE(s.farm.logged(".unfinished.bin"));
}

// Files of a job the farm holds stay in the outgoing folder until it lets go.
TEST(TractorE2E, KeepsHeldJobsFilesUntilReleased) {
    OnFarmSim s;
    s.goOnline();
    s.farm.push({"hold", "job7"});
    // The hold must have arrived before frame.bin appears, or the file could be sent at once.
    ASSERT_TRUE(eventually([&] { return s.tractor->heldjobs() == std::vector<std::string>{"job7"}; }));
    const std::string held = randomBytes(4000, 5);
    const std::string free = randomBytes(4000, 6);
    // Written under a dot name and renamed, as the agent does.
    writeBytes(s.outgoing("job7/.frame.bin"), held);
    writeBytes(s.outgoing(".free.bin"), free);
    ASSERT_TRUE(QFile::rename(QString::fromStdString(s.outgoing("job7/.frame.bin")),
                              QString::fromStdString(s.outgoing("job7/frame.bin"))));
    ASSERT_TRUE(QFile::rename(QString::fromStdString(s.outgoing(".free.bin")),
                              QString::fromStdString(s.outgoing("free.bin"))));

    // frame.bin got its final name before free.bin did, so once free.bin has gone, a frame.bin
    // still in place was kept back by the hold and not merely late.
    EXPECT_TRUE(eventually([&] { return !exists(s.outgoing("free.bin")); })) << s.farm.log();
    EXPECT_TRUE(slurpFile(s.received("free.bin")) == free);
    EXPECT_TRUE(exists(s.outgoing("job7/frame.bin")));
    EXPECT_FALSE(exists(s.received("job7/frame.bin")));

    s.farm.push({"hold"});
    EXPECT_TRUE(eventually([&] { return !exists(s.outgoing("job7/frame.bin")); })) << s.farm.log();
    EXPECT_TRUE(slurpFile(s.received("job7/frame.bin")) == held);
}

TEST(TractorE2E, ReceivesFilesIntoTheIncomingFolder) {
    OnFarmSim s;
    s.goOnline();
    const std::string small = randomBytes(70000, 3);
    writeBytes(s.env.dir.str() + "/farmfiles/small.bin", small);
    // The farm is given a backslash path, and the file is expected under job8/small.bin in the
    // incoming folder.
    EXPECT_THAT(s.farm.push({"send-file", s.env.dir.str() + "/farmfiles/small.bin", "job8\\small.bin"}),
                ::testing::HasSubstr("to 1 conversation"));
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered job8\\small.bin (70000 bytes)"); })) << s.farm.log();
    EXPECT_TRUE(slurpFile(s.incoming("job8/small.bin")) == small);
}

// A delivery cut by dropped connections is finished on the next conversation
// without being pushed again, from what is already there; a partial file left
// by an earlier run resumes too.
TEST(TractorE2E, ResumesADeliveryAfterDroppedConnections) {
    OnFarmSim s;
    const std::string big = randomBytes(12 * 1024 * 1024, 4);
    const std::string source = s.env.dir.str() + "/farmfiles/big.bin";
    writeBytes(source, big);
    // The first 3 MiB are the true start of the file, so receipt resumes at 3 * 1024 * 1024 =
    // 3,145,728 and the finished file can still equal the source.
    writeBytes(s.incoming("big.bin"), big.substr(0, 3 * 1024 * 1024));
    s.goOnline();

    s.farm.push({"send-file", source, "big.bin"});
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("Resuming receipt of file big.bin from offset 3,145,728"); }));
    s.farm.push({"drop-connections"});
    ASSERT_TRUE(eventually([&] { return s.reconnected == 1 && s.env.online; }));
    // The first and last positions of the introduction differ only when the log holds at least
    // two, which means a second conversation has begun.
    ASSERT_TRUE(eventually([&] { return s.farm.logged("iam abc123-workstation") &&
                                        s.farm.log().find("iam abc123-workstation") !=
                                            s.farm.log().rfind("iam abc123-workstation"); }));
    // The farm offers the file again by itself in the new conversation.
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered big.bin (12582912 bytes)"); })) << s.farm.log();
    EXPECT_TRUE(slurpFile(s.incoming("big.bin")) == big);
}

// A farm gone silent while a file is open ends the conversation after the
// stall time (1.5 seconds here); the next conversation finishes the file.
TEST(TractorE2E, AStalledDeliveryEndsTheConversationAndResumes) {
    OnFarmSim s(1.5);
    const std::string big = randomBytes(4 * 1024 * 1024, 5);
    const std::string source = s.env.dir.str() + "/farmfiles/stalled.bin";
    writeBytes(source, big);
    s.goOnline();

    EXPECT_THAT(s.farm.push({"stall-delivery", "4"}), ::testing::HasSubstr("stands still"));
    s.farm.push({"send-file", source, "stalled.bin"});
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("Communication stalled during receive of stalled.bin"); }))
        << s.env.logs.text();
    // At least one reconnection, not exactly one, because the farm may still be standing still and
    // stall the next conversation as well.
    ASSERT_TRUE(eventually([&] { return s.reconnected >= 1 && s.env.online; }));
    // The farm learns of the ended conversation once it stops standing still.
    ASSERT_TRUE(eventually([&] { return s.farm.logged("delivered stalled.bin") || countOf(s.farm.log(), "conversation ended") >= 2; }));
    // The file is pushed again only if no delivery has been logged by now; the check below then
    // covers both courses.
    if (!s.farm.logged("delivered stalled.bin")) s.farm.push({"send-file", source, "stalled.bin"});
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered stalled.bin (4194304 bytes)"); }, 20)) << s.farm.log();
    EXPECT_TRUE(slurpFile(s.incoming("stalled.bin")) == big);
}

// Microsocks on loopback, stopped by its process id.
class Microsocks {
public:
    Microsocks() {
        port = freePort();
        std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        pid = spawnChild(args, "/dev/null");
        // A failed spawn skips the polling. Otherwise a trial connection is opened and closed
        // until one succeeds, since the process needs a moment before it listens.
        ready = pid > 0 && eventually([&] {
                    try {
                        close_socket(PendingSocket(std::nullopt).connect({"127.0.0.1", port}, 1));
                        return true;
                    } catch (const SocketError &) {
                        return false;
                    }
                });
    }
    ~Microsocks() { stop(); }
    void stop() {
        // This makes a second call harmless: the test stops the proxy itself and the destructor
        // calls stop() again. It also keeps kill() from ever getting -1, which would signal every
        // process it may reach. waitpid returns once the child has ended and been reaped.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
        // then reads it back in network byte order. The socket is closed so that microsocks can
        // bind that port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    pid_t pid = -1;
    int port = 0;
    bool ready = false;
};

// Restores direct connections after the test.
struct ProxyScope {
    explicit ProxyScope(const SocksProxy &p) { SocksProxy::set(p); }
    // The proxy is a process-wide setting, so leaving it in place would route the connections of
    // later tests through a stopped process.
    ~ProxyScope() { SocksProxy::set({}); }
};

TEST(TractorE2E, ConnectsThroughASocksProxy) {
    Microsocks proxy;
    ASSERT_TRUE(proxy.ready) << "microsocks did not start";
    // Set before the tractor exists, so that its first connection already uses the proxy. As
    // locals are destroyed in reverse, the tractor is joined first, then the setting is reset, and
    // the proxy process goes last.
    ProxyScope scope(SocksProxy{"127.0.0.1", proxy.port, "", ""});
    OnFarmSim s;
    s.goOnline();
    EXPECT_EQ(s.tractor->send_and_wait(request::AccountStatus{}).value(), "Active");
    // The conversation runs through the proxy: without it the link is gone.
    proxy.stop();
    // The farm is still running here, so going offline shows that the link depended on the proxy.
    EXPECT_TRUE(eventually([&] { return !s.env.online; }));
}
