// Load on the reference farm server: many agents at once over loopback, each
// introducing itself, pinging, asking for its job list every second and
// uploading one 10 MiB job in 128 KiB chunks. Talks to vantorell-farmsim only
// over the wire, as agents do.
//
//   bench_farmsim_load [path to vantorell-farmsim] [--agents N] [--mib M] [--keep]
//
// Prints the failed conversations, the bytes uploaded, the wall time, and the
// server's peak RSS and CPU time per uploaded GiB.
#include "FarmSimProcess.h"
#include "benchutil.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;

namespace {

// Eight chunks make a MiB, so the default 10 MiB payload goes out in 80 chunks when the farm asks
// for it from offset 0.
constexpr size_t Chunk = 128 * 1024;
constexpr double Deadline = 120;    // seconds for all conversations
constexpr int Pings = 3;
const std::string Wire = "scene.bin";

using benchutil::slurp;

// A field the message doesn't have reads as empty, so a short message fails the comparisons in
// converse() instead of being read past its end.
std::string text(const Message &m, size_t i) { return i < m.size() ? m[i].str() : std::string(); }

// Two lower-case hex digits for each byte: MD5's 16 bytes give 32 characters.
std::string md5Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A linear congruential generator with a fixed seed, so every run uploads the same bytes. Each
// byte is taken from bits 16 to 23, because the lowest bits of such a generator repeat after very
// short periods.
std::string pseudoRandom(size_t size) {
    std::string s(size, '\0');
    unsigned seed = 12345;
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

std::string platformJson() {
    struct utsname u {};
    ::uname(&u);
    return nlohmann::ordered_json{{"system", u.sysname}, {"node", u.nodename}, {"release", u.release},
                                  {"version", u.version}, {"machine", u.machine}, {"processor", ""}}
        .dump();
}

// What every agent shares.
struct Setup {
    Address address;
    std::string publicKeyPem;
    std::string payload;
    std::string checksum;
    std::string platform;
    // On the monotonic() clock, not a duration. main() sets it while the agents' threads already
    // exist but still wait for `go`, and they read it only after that.
    double deadline = 0;
};

// Each thread writes only its own Outcome, and main() reads them after joining, so no lock is
// needed. `ok` is set as the last step of converse(), so an exception on the way leaves it false.
struct Outcome {
    bool ok = false;
    std::string why;
    long long sent = 0;  // file bytes put on the wire
    int lists = 0;       // "joblist6data" answers
};

// One agent's whole conversation; throws on anything unexpected.
void converse(int index, const Setup &s, Outcome &out) {
    FarmTalk engine([](std::string_view) {});
    // Each conversation has a key of its own, handed over encrypted with the farm's public key, so
    // the load includes this key exchange once per agent.
    const std::string key = new_conversation_key();
    const auto pub = RsaPublicKey::fromPem(s.publicKeyPem);
    const int fd = make_socket().connect(s.address, 10);
    auto c = std::make_unique<FarmConnection>(fd, local_address(fd));
    c->setupSender(key, encrypted_key_text(pub, key));
    engine.add_connection(std::move(c));

    // The index is padded to 20 digits behind the 7, so agents differ in guid as well as in job
    // name: the first is 7, nineteen zeros and a 1.
    const std::string guid = fmt::format("7{:020d}-host", index + 1);  // 21 digits
    const std::string job = fmt::format("load{:04d}", index + 1);
    engine.send({"iam", guid, "False", "Mac 4.11", s.platform});
    for (int i = 0; i < Pings; ++i) engine.send({"ping"});
    nlohmann::ordered_json record{{"jobname", job},       {"agentguid", guid},   {"renderapp", "Terragen 4"},
                                  {"framecount", 1},      {"power", 1.0},        {"rateindex", 0},
                                  {"scenefile", Wire},    {"outputfolder", "/tmp/out"}, {"filelist", {Wire}}};
    engine.send({"registering", record.dump()});

    // The usual path runs through the stages in order. "registered" leads to Offered,
    // "corralresume" to Sending, the producer itself moves on to Confirming, "corralintact" leads
    // to Ending and "corraljobreceived" to Done. A "corralintact" that answers the first offer
    // skips Sending and Confirming.
    enum { Registering, Offered, Sending, Confirming, Ending, Done } stage = Registering;
    size_t offset = 0;
    bool endMarkerSent = false;
    int pongs = 0;
    double nextList = 0;
    // Chunks come from the shared payload without copies, as fast as the
    // connection takes them; then the end marker and the second offer.
    auto producer = [&]() -> std::optional<Message> {
        // The engine may ask for data at any time, but file data may go out only between the
        // farm's "corralresume" and the second offer.
        if (stage != Sending) return std::nullopt;
        if (offset < s.payload.size()) {
            const size_t n = std::min(Chunk, s.payload.size() - offset);
            // The field only refers to the payload, so the string in Setup must stay alive and
            // unchanged until the threads are joined.
            Message m{"corralwrite2", Wire, Field::view(std::string_view(s.payload).substr(offset, n)), ""};
            offset += n;
            out.sent += static_cast<long long>(n);
            return m;
        }
        // An empty chunk marks the end of the file and goes out once. The next call finds the flag
        // set, offers the file again with size and checksum, and leaves Sending so that nothing
        // follows.
        if (!endMarkerSent) {
            endMarkerSent = true;
            return Message{"corralwrite2", Wire, Field::bytes(""), ""};
        }
        stage = Confirming;
        return Message{"corralstatus", Wire, std::to_string(s.payload.size()), s.checksum};
    };

    // A finished upload alone doesn't end the conversation: all pongs and at least one job list
    // must have arrived too, however fast the upload was.
    while (stage != Done || pongs < Pings || out.lists == 0) {
        const double now = monotonic();
        if (now > s.deadline) throw std::runtime_error(fmt::format("time out in stage {}", int(stage)));
        // nextList starts at 0, so the first pass asks at once; after that requests are at least a
        // second apart.
        if (now >= nextList) {
            engine.send({"joblist6", R"({"includeFinishedWithinSeconds": 86400})"});
            nextList = now + 1;
        }
        engine.fill_ready_connections(producer);
        engine.txrx(0.1);
        for (const Message &m : engine.incoming_messages()) {
            const std::string k = text(m, 0);
            if (k == "pong") {
                ++pongs;
            } else if (k == "joblist6data") {
                // With exceptions turned off, bad JSON comes back as a discarded value, which has
                // to be tested before the key is looked up.
                const auto list = nlohmann::json::parse(text(m, 1), nullptr, false);
                if (list.is_discarded() || !list.contains("joblist")) throw std::runtime_error("bad joblist6data");
                ++out.lists;
            } else if (k == "registered" && stage == Registering) {
                if (text(m, 1) != job) throw std::runtime_error("registered " + text(m, 1));
                engine.send({"corraljob", job, std::to_string(s.payload.size())});
                engine.send({"corralstatus", Wire, std::to_string(s.payload.size()), s.checksum});
                stage = Offered;
            } else if (k == "corralresume" && stage == Offered) {
                // The farm names the offset to start from. An offset equal to the payload size is
                // valid and leaves just the end marker to send; a negative one turns into a huge
                // size_t and is refused by the check below. Text that is no number makes stoll
                // throw, which fails this agent.
                offset = size_t(std::stoll(text(m, 2)));
                if (offset > s.payload.size()) throw std::runtime_error("resume beyond the end");
                stage = Sending;
            } else if (k == "corralintact" && (stage == Confirming || stage == Offered)) {
                // Reached after the upload, or straight from the first offer when the farm reports
                // the file intact already; in that case no file bytes are counted.
                engine.send({"corralendjob", job, "[]"});
                stage = Ending;
            } else if (k == "corraljobreceived" && stage == Ending) {
                if (text(m, 1) != job) throw std::runtime_error("corraljobreceived " + text(m, 1));
                stage = Done;
            } else if (k == "corralerror" || k == "error" || k == "registered" || k == "corralresume" ||
                       k == "corralintact" || k == "corraljobreceived") {
                // These answers are valid only in the stages tested above. Failing here names the
                // message and the stage, where ignoring it would leave the agent waiting until the
                // deadline.
                throw std::runtime_error(fmt::format("unexpected {} in stage {}", debugFields(m), int(stage)));
            }
            // "corralidle", "hold" and other pushes need nothing here.
        }
    }
    engine.close();
    out.ok = true;
}

// The binary next to this one's build folder: <build>/bench/bench_x -> <build>/tools/farmsim/...
std::string defaultServer() {
    std::error_code ec;
    // With the error code given, a failed read yields an empty path instead of an exception, and
    // the result is then relative to the current folder.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools/farmsim/vantorell-farmsim").string();
}

// -1 stands for a figure that could not be read, for example because the process is gone.
struct ProcStats {
    long long hwmKiB = -1;
    double cpuSeconds = -1;
};

ProcStats procStats(pid_t pid) {
    ProcStats p;
    std::istringstream status(slurp(fmt::format("/proc/{}/status", pid)));
    // The value follows the six characters of "VmHWM:" after blanks, which atoll skips. It is the
    // peak since the process started, so it includes the farm's startup.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) p.hwmKiB = std::atoll(line.c_str() + 6);
    p.cpuSeconds = benchutil::cpuSecondsOf(pid);
    return p;
}

// Walks back from the end until one newline more than `lines` is met, since the last line's own
// newline counts as the first. For "a\nb\nc\n" and 2 lines it stops behind the "a" line and
// returns "b\nc\n". A shorter file is returned whole.
std::string tail(const std::string &path, size_t lines) {
    const std::string all = slurp(path);
    size_t at = all.size();
    for (size_t n = 0; n <= lines && at > 0; --at)
        if (all[at - 1] == '\n' && ++n > lines) break;
    return all.substr(at);
}

}  // namespace

int main(int argc, char **argv) {
    std::string server;
    int agents = 50;
    size_t mib = 10;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Both numbers are raised to at least 1, so 0 or text that is no number runs with one
        // agent or 1 MiB.
        if (a == "--agents" && i + 1 < argc)
            agents = std::max(1, std::atoi(argv[++i]));
        else if (a == "--mib" && i + 1 < argc)
            mib = size_t(std::max(1, std::atoi(argv[++i])));
        else if (a == "--keep")
            keep = true;
        else
            server = a;
    }
    if (server.empty()) server = defaultServer();
    // Without this, writing to a connection the farm has closed would end the whole benchmark by
    // signal instead of failing one agent's conversation.
    std::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/farmsim-load-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string tmp = tmpl;
    const std::string stateDir = tmp + "/state", deploymentFile = tmp + "/deployment.json";
    const std::string outFile = tmp + "/farmsim.out", logFile = tmp + "/farmsim.log";

    const pid_t pid = testsupport::spawnFarmSim({server, stateDir, {0}, {"--write-deployment", deploymentFile}, outFile, logFile});
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }

    int failures = 0;
    int status = 0;
    // Once the farm has been waited for, its pid may belong to another process, so fail() must not
    // signal it again.
    bool reaped = false;
    auto fail = [&](const std::string &why) {
        std::cerr << "bench_farmsim_load: " << why << "\n--- farm log tail ---\n" << tail(logFile, 30);
        if (!reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::cerr << "state kept in " << tmp << "\n";
        return 1;
    };

    // The farm makes its key pair first, then announces where it listens.
    Setup setup;
    const double started = monotonic();
    for (;;) {
        const std::string out = slurp(outFile);
        const auto at = out.find("listening on 127.0.0.1:");
        // The newline has to be there too: the file may be read while the farm is writing it, and
        // a port of 45123 could otherwise be taken as 451.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            setup.address = {"127.0.0.1", std::atoi(out.c_str() + at + std::strlen("listening on 127.0.0.1:"))};
            break;
        }
        // Polling with WNOHANG notices a farm that died at startup right away, instead of after
        // the full 120 s. It also collects the process, hence `reaped`.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            return fail(fmt::format("{} ended before listening (status {})", server, status));
        }
        if (monotonic() - started > 120) return fail("no \"listening on\" within 120 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double startup = monotonic() - started;
    // Read only after the farm has announced its port, so this relies on the deployment file being
    // complete by then.
    const auto deployment = nlohmann::json::parse(slurp(deploymentFile), nullptr, false);
    if (deployment.is_discarded() || !deployment.contains("farmPublicKey") ||
        !deployment["farmPublicKey"].is_string() || !deployment.contains("staticLinkKey"))
        return fail("unreadable " + deploymentFile);
    setup.publicKeyPem = deployment["farmPublicKey"].get<std::string>();
    // Made once and shared by all agents, so the memory used here doesn't grow with their number;
    // the shift turns MiB into bytes.
    setup.payload = pseudoRandom(mib << 20);
    setup.checksum = md5Hex(setup.payload);
    setup.platform = platformJson();

    // Sized before any thread starts and not resized afterwards, so the references the threads
    // hold into it stay valid.
    std::vector<Outcome> outcomes(static_cast<size_t>(agents));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    double wallStart = 0;
    for (int i = 0; i < agents; ++i)
        threads.emplace_back([&, i] {
            // Each thread reports in and then spins until `go`. All agents therefore start
            // together, and creating the threads is not part of the wall time.
            ++ready;
            while (!go) std::this_thread::yield();
            try {
                converse(i, setup, outcomes[size_t(i)]);
            } catch (const std::exception &e) {
                // An exception leaving a thread's function would terminate the program, so it is
                // kept as this agent's reason and the others carry on.
                outcomes[size_t(i)].why = e.what();
            }
        });
    while (ready < agents) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Key generation costs CPU too; only what the load adds is per GiB.
    const double idleCpu = procStats(pid).cpuSeconds;
    wallStart = monotonic();
    // Must be set before `go`: the threads read it without a lock, and the atomic store is what
    // makes the value visible to them.
    setup.deadline = wallStart + Deadline;
    go = true;
    for (auto &t : threads) t.join();
    const double wall = monotonic() - wallStart;

    long long sent = 0;
    int lists = 0;
    for (int i = 0; i < agents; ++i) {
        const Outcome &o = outcomes[size_t(i)];
        sent += o.sent;
        lists += o.lists;
        if (!o.ok) {
            ++failures;
            std::cerr << fmt::format("agent {} failed: {}\n", i + 1, o.why);
        }
    }

    // The server's own figures, then an orderly stop.
    const ProcStats stats = procStats(pid);
    ::kill(pid, SIGTERM);
    struct rusage usage {};
    pid_t waited = 0;
    const double stopAt = monotonic();
    // wait4 gives the CPU time of the ended process along with its status, so the figure includes
    // the shutdown, which the reading from /proc before SIGTERM cannot.
    while ((waited = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && monotonic() - stopAt < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A farm still running after 30 s is killed and collected here. `waited` keeps its old value
    // on purpose, so the stop doesn't count as clean below.
    if (waited != pid) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
    }
    reaped = true;
    const bool cleanExit = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double reapedCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Fifty agents with 10 MiB each give 524,288,000 bytes, or about 0.488 GiB.
    const double gib = double(sent) / double(1LL << 30);

    std::cout << fmt::format("farm startup (key pair, listening): {:.2f} s\n", startup);
    std::cout << fmt::format("agents: {}, failed conversations: {}\n", agents, failures);
    std::cout << fmt::format("uploaded: {} bytes ({:.3f} GiB), job lists received: {}\n", sent, gib, lists);
    std::cout << fmt::format("wall time: {:.2f} s ({:.1f} MiB/s)\n", wall, double(sent) / double(1 << 20) / wall);
    std::cout << fmt::format("farm peak RSS (VmHWM): {:.1f} MiB\n", double(stats.hwmKiB) / 1024.0);
    // When nothing was uploaded there is no cost per GiB, and dividing would give none. The first
    // ratio leaves out the CPU time used before `go`; the second takes the whole life of the
    // process.
    if (gib > 0)
        std::cout << fmt::format(
            "farm CPU time: {:.2f} s at start, {:.2f} s before stop, {:.2f} s reaped; "
            "{:.2f} s per uploaded GiB under load ({:.2f} s per GiB including startup)\n",
            idleCpu, stats.cpuSeconds, reapedCpu, (stats.cpuSeconds - idleCpu) / gib, reapedCpu / gib);
    std::cout << fmt::format("farm stopped by SIGTERM: {}\n",
                             cleanExit ? std::string("exit 0")
                                       : fmt::format("NOT clean (wait status {}, waited {})", status, waited));

    // A farm that didn't stop cleanly fails the run even if every agent succeeded, and the state
    // folder is then kept with or without --keep.
    if (failures || !cleanExit) {
        std::cerr << "--- farm log tail ---\n" << tail(logFile, 30) << "state kept in " << tmp << "\n";
        return 1;
    }
    if (keep)
        std::cout << "state kept in " << tmp << "\n";
    else
        fs::remove_all(tmp);
    return 0;
}
