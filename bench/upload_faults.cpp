// A long upload through faults: one job of mixed files (1 GiB by default) goes
// through the real tractor thread to the reference farm while the farm drops
// every connection ten times at random moments and is stopped and started
// again once. Afterwards every file at the farm is compared with its source
// byte for byte. Prints, against the targets:
//   - bytes lost or corrupted at the farm (target 0);
//   - whether the agent restarted (it runs in this process: the tractor must
//     carry on by itself, and must never ask for a restart);
//   - the file bytes sent again after each fault, next to what the buffers
//     held when the link went (the kernel's queues and the connections' own
//     buffers at both ends) plus one chunk per file open for sending;
//   - the agent's resident memory over the run (target: flat).
//
//   bench_upload_faults [MiB, default 1024] [--drops N] [--seed N] [--farmsim PATH] [--dir FOLDER] [--keep]
//
// The data and the farm's copy live in a temporary folder under /tmp (or
// --dir), removed at the end unless --keep.
#include "FarmSimProcess.h"
#include "benchutil.h"
#include "common/Checksum.h"
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "jobs/JobQueue.h"
#include "tractor/Tractor.h"
#include "tractor/Upload.h"

#include <QCoreApplication>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;
using benchutil::slurp;

namespace {

double now() { return monotonic(); }

struct Source {
    std::string rel;
    long long size = 0;
};

// The job: large random and text files, medium files and many small ones.
std::vector<Source> makeJob(const std::string &folder, long long total, uint64_t seed) {
    const std::string pool = benchutil::textPool(8 << 20);
    std::vector<Source> out;
    std::vector<char> buffer(1 << 20);
    long long made = 0;
    int index = 0;
    benchutil::Random pick(seed);
    const auto write = [&](const std::string &rel, long long size, bool text) {
        const std::string path = folder + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot write " + path);
        benchutil::Random r(seed ^ uint64_t(index) << 20);
        for (long long done = 0; done < size;) {
            const size_t n = size_t(std::min<long long>(size - done, (long long)buffer.size()));
            if (text) {
                const size_t start = size_t((uint64_t(index) * 1048573 + uint64_t(done) * 7) % (pool.size() - n));
                std::memcpy(buffer.data(), pool.data() + start, n);
            } else {
                r.fill(buffer.data(), n);
            }
            if (::write(fd, buffer.data(), n) != ssize_t(n)) throw std::runtime_error("cannot write " + path);
            done += (long long)n;
        }
        ::close(fd);
        out.push_back({rel, size});
        made += size;
        ++index;
    };
    // About 45% in three large random files, 25% in two large text files,
    // 15% in 1 MiB files, the rest in files of 1 to 64 KiB.
    for (int i = 0; i < 3; ++i) write(fmt::format("renders/plate{}.exr", i), total * 15 / 100, false);
    for (int i = 0; i < 2; ++i) write(fmt::format("scenes/shot{}.ma", i), total * 125 / 1000, true);
    for (int i = 0; made < total * 85 / 100; ++i)
        write(fmt::format("textures/t{:03d}.{}", i, i % 2 ? "tif" : "txt"), std::min(1LL << 20, total / 100 + 1),
              i % 2 == 0);
    for (int i = 0; made < total; ++i) {
        const long long size = std::min<long long>(total - made, 1024 + (long long)(pick.next() % (63 * 1024)));
        write(fmt::format("cache/c{:02d}/f{:05d}.bin", i / 200, i), size, i % 3 == 0);
    }
    return out;
}

long long rssKiB(const char *field = "VmRSS:") {
    std::istringstream status(slurp("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}

// What the kernel may hold per direction of one connection at most.
long long socketBufferCapacity() {
    const auto third = [](const std::string &path) {
        std::istringstream in(slurp(path));
        long long a = 0, b = 0, c = 0;
        in >> a >> b >> c;
        return c;
    };
    return third("/proc/sys/net/ipv4/tcp_wmem") + third("/proc/sys/net/ipv4/tcp_rmem");
}

int waitForPort(pid_t farm, const std::string &farmOut) {
    for (const double start = now();; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        const std::string out = slurp(farmOut);
        const auto at = out.find("listening on 127.0.0.1:");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return std::atoi(out.c_str() + at + std::strlen("listening on 127.0.0.1:"));
        if (::waitpid(farm, nullptr, WNOHANG) == farm || now() - start > 120) {
            std::cerr << "the farm did not start:\n" << out;
            return 0;
        }
    }
}

// Per file: how far the agent has sent it, to see what it sends twice.
struct Sent {
    bool reopened = true;  // a status was asked: the next chunk starts at the farm's size
    long long position = 0;
    long long furthest = 0;
    std::map<long long, int> conversationAt;  // piece's offset -> the conversation that last sent it
};

struct Fault {
    std::string kind;
    int conversation = 0;  // the one it ended
    double fraction = 0;   // of the job's bytes sent when it happens
    long long queued = 0;  // in the kernel's socket queues, both ends, when the link went
    size_t openFiles = 0;
    long long resentRaw = 0, resentWire = 0;  // charged as the agent sends them again
    long long farmHeld = 0;                   // read by the farm but not handled when the link went
    long long agentUnsent = 0;                // in the agent's send buffers, not yet in the kernel's
    std::map<std::string, long long> againByFile;
    double at = 0;
};

// The sum of the numbers that follow each `mark` in `text`.
long long sumAfter(const std::string &text, const std::string &mark) {
    long long total = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        total += std::atoll(text.c_str() + at + mark.size());
    return total;
}

// What the buffers held when links went, from what both ends log then, summed
// over the links ended so far. Each log is read once.
struct Logged {
    // The kernel's queues at both ends: the bytes the agent's connections
    // gave their sockets (its failure dumps) less what the farm's
    // conversations read from theirs (the line each logs as it ends). Exact,
    // where watching the queues would miss their last moment.
    long long kernel = 0;
    // The agent's own: its connections' send buffers ("outgoing=" in the
    // dumps), and the messages its parts had yielded that no connection had
    // taken yet.
    long long agent = 0;
    // The farm's own: received but not handled ("holding" lines).
    long long farm = 0;
};

Logged loggedSoFar(const std::string &logDir, const std::vector<std::string> &farmOutputs) {
    Logged l;
    const std::string yielded = " bytes were yielded but not yet sent";
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(logDir, ec)) {
        const std::string log = slurp(entry.path().string());
        for (size_t at = log.find("Connection "); at != std::string::npos; at = log.find("Connection ", at + 1)) {
            int order = 0;
            long long bytes = 0;
            if (std::sscanf(log.substr(at, 80).c_str(), "Connection %d sent %lld bytes and received", &order, &bytes) ==
                2)
                l.kernel += bytes;
        }
        l.agent += sumAfter(log, " seconds ago, outgoing=");
        for (size_t at = log.find(yielded); at != std::string::npos; at = log.find(yielded, at + 1))
            l.agent += std::atoll(log.c_str() + log.rfind(' ', at - 1) + 1);
    }
    for (const std::string &path : farmOutputs) {
        const std::string out = slurp(path);
        l.kernel -= sumAfter(out, "] ended having read ");
        l.farm += sumAfter(out, "] ended holding ");
    }
    return l;
}

std::string defaultFarmsim() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools/farmsim/vantorell-farmsim").string();
}

}  // namespace

int main(int argc, char **argv) {
    long long mib = 1024;
    int drops = 10;
    uint64_t seed = uint64_t(std::time(nullptr));
    std::string farmsim = defaultFarmsim(), base = "/tmp";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--drops" && i + 1 < argc)
            drops = std::max(0, std::atoi(argv[++i]));
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--farmsim" && i + 1 < argc)
            farmsim = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (!a.empty() && std::isdigit((unsigned char)a[0]))
            mib = std::max(16LL, std::atoll(a.c_str()));
        else {
            std::cerr
                << "usage: bench_upload_faults [MiB] [--drops N] [--seed N] [--farmsim PATH] [--dir FOLDER] [--keep]\n";
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    const benchutil::ScratchFolder scratch(base, "bench-upload-faults", keep);
    if (scratch.path().empty()) return 1;
    const std::string tmp = scratch.path();
    // Nothing of the agent touches the real home.
    ::setenv("HOME", tmp.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp + "/xdg").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const benchutil::FiguresOnly figures(tmp + "/agent.out");
    if (!figures.ok()) return 1;
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    fs::create_directories(tmp + "/logs");
    setLogDir(tmp + "/logs");

    const long long total = mib << 20;
    const std::string folder = tmp + "/job";
    const std::vector<Source> sources = makeJob(folder, total, seed);
    std::cout << fmt::format("{} files, {} bytes, in {}; {} drops and one farm restart; seed {}\n", sources.size(),
                             withCommas(total), tmp, drops, seed)
              << std::flush;

    // ---- the farm ----
    const std::string state = tmp + "/farmstate", deploymentFile = tmp + "/deployment.json";
    std::string farmOut = tmp + "/farmsim.out";
    pid_t farm = testsupport::spawnFarmSim({farmsim, state, {0}, {"--write-deployment", deploymentFile}, farmOut, {}});
    const int port = waitForPort(farm, farmOut);
    if (!port) return 1;
    const auto deployment = nlohmann::json::parse(slurp(deploymentFile), nullptr, false);
    if (deployment.is_discarded() || !deployment.contains("farmPublicKey")) {
        std::cerr << "unreadable " << deploymentFile << "\n";
        ::kill(farm, SIGKILL);
        return 1;
    }

    // ---- the agent ----
    setFarmAddresses({{"127.0.0.1"}, {1}, {}});
    update_farm_ports({port});
    std::atomic<bool> online{false};
    std::atomic<int> connects{0};
    TractorSetup setup;
    setup.farmPublicKeyPem = deployment["farmPublicKey"].get<std::string>();
    setup.staticLinkKey = deployment["staticLinkKey"].get<std::string>();
    setup.farmSettings = &farmSettings();
    setup.farmPorts = PORTS;
    setup.farmAddresses = ADDRESSES;
    setup.incomingFolder = tmp + "/incoming";
    setup.outgoingFolder = tmp + "/outgoing";
    setup.jobQueueFolder = tmp;
    setup.agentGuid = [] { return std::string("98765432109876543210-benchhost"); };
    setup.version = "PC 4.11";
    setup.platformJson = {{"system", "Linux"}, {"node", "benchhost"}, {"release", ""},
                          {"version", ""},     {"machine", "x86_64"}, {"processor", ""}};
    setup.setOnline = [&](bool on) {
        if (on && !online) ++connects;
        online = on;
    };
    setup.jobStatusFinishedTimeout = [] { return 86400LL; };

    // Everything the upload hands over, on the tractor thread.
    const std::string jobName = "job4242";
    std::mutex faultsMutex;
    std::vector<Fault> faults;
    std::atomic<long long> rawSent{0}, wireSent{0}, resentRaw{0}, resentWire{0};
    std::atomic<size_t> openFiles{0};
    std::atomic<int> jobsEnded{0};
    std::map<std::string, Sent> sent;  // by wire name; tractor thread only
    setUploadObserver([&](const JobUpload &upload, const Message &m) {
        const std::string kind = m[0].str();
        openFiles = upload.count(JobUpload::Where::Sending);
        if (kind == "corralstatus") {
            sent[m[1].str()].reopened = true;
        } else if (kind == "corralwrite2" && !m[2].data().empty()) {
            const std::string_view data = m[2].data();
            // A gzip member ends with the size of what it holds (chunks are far below 4 GiB).
            long long raw = (long long)data.size();
            if (m.size() > 3 && m[3].str() == "gzip" && data.size() >= 4) {
                uint32_t isize = 0;
                for (int i = 3; i >= 0; --i) isize = isize << 8 | uint8_t(data[data.size() - 4 + size_t(i)]);
                raw = isize;
            }
            Sent &s = sent[m[1].str()];
            if (s.reopened) {
                s.reopened = false;
                const auto *f = upload.fileByWireName(m[1].str());
                s.position = f ? f->resumeFrom : 0;
            }
            const long long again = std::max(0LL, std::min(s.position + raw, s.furthest) - s.position);
            if (again > 0) {
                resentRaw += again;
                resentWire += (long long)data.size() * again / std::max(1LL, raw);
                // Charged to the fault that ended the conversation which sent
                // it last: a fault may come while the one before is still
                // being made good.
                int lostIn = -1;
                if (auto it = s.conversationAt.upper_bound(s.position); it != s.conversationAt.begin())
                    lostIn = std::prev(it)->second;
                std::lock_guard lock(faultsMutex);
                for (Fault &f : faults)
                    if (f.conversation == lostIn) {
                        f.againByFile[m[1].str()] += again;
                        f.resentRaw += again;
                        f.resentWire += (long long)data.size() * again / std::max(1LL, raw);
                    }
            }
            s.conversationAt[s.position] = connects;
            s.position += raw;
            s.furthest = std::max(s.furthest, s.position);
            rawSent += raw;
            wireSent += (long long)data.size();
        } else if (kind == "corralendjob") {
            ++jobsEnded;
        }
    });
    Tractor tractor(setup);
    std::atomic<int> restartsAsked{0};
    QObject::connect(&tractor, &Tractor::on_should_restart, [&](bool, double) { ++restartsAsked; });
    tractor.start();
    for (const double start = now(); !online; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (now() - start > 60) {
            std::cerr << "the tractor did not connect\n";
            ::kill(farm, SIGKILL);
            return 1;
        }

    // ---- the faults, at random points of the job's progress ----
    benchutil::Random r(seed);
    std::vector<std::pair<double, std::string>> plan;
    for (int i = 0; i < drops; ++i) plan.push_back({0.03 + 0.94 * double(r.next() % 1000000) / 1e6, "drop"});
    plan.push_back({0.1 + 0.8 * double(r.next() % 1000000) / 1e6, "farm restart"});
    std::sort(plan.begin(), plan.end());
    std::atomic<bool> finished{false};
    std::atomic<bool> farmFailed{false};
    const std::vector<std::string> farmOutputs{tmp + "/farmsim.out", tmp + "/farmsim2.out"};
    std::thread faulter([&] {
        size_t next = 0;
        while (!finished && next < plan.size()) {
            const double fraction = double(rawSent) / double(total);
            if (fraction < plan[next].first || !online) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            Fault f;
            f.kind = plan[next].second;
            f.conversation = connects;
            f.fraction = fraction;
            f.openFiles = openFiles;
            f.at = now();
            {
                std::lock_guard lock(faultsMutex);
                faults.push_back(f);
            }
            const Logged before = loggedSoFar(tmp + "/logs", farmOutputs);
            const int connectsBefore = connects;
            if (f.kind == "drop") {
                benchutil::run({farmsim, "ctl", "--state", state, "drop-connections"});
            } else {
                ::kill(farm, SIGTERM);
                ::waitpid(farm, nullptr, 0);
                farmOut = tmp + "/farmsim2.out";
                // The same port again, as a restarted farm comes back.
                farm = testsupport::spawnFarmSim(
                    {farmsim, state, {port}, {"--write-deployment", deploymentFile}, farmOut, {}});
                if (waitForPort(farm, farmOut) != port) farmFailed = true;
            }
            // The next fault waits until the agent is back and sending: by
            // then both ends have logged how the link ended.
            while (!finished && connects == connectsBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const long long resume = rawSent;
            while (!finished && (!online || rawSent == resume))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                const Logged after = loggedSoFar(tmp + "/logs", farmOutputs);
                std::lock_guard lock(faultsMutex);
                faults.back().queued = after.kernel - before.kernel;
                faults.back().agentUnsent = after.agent - before.agent;
                faults.back().farmHeld = after.farm - before.farm;
            }
            ++next;
        }
        // The restarted farm is this thread's child, and the kernel ends it
        // with the thread that started it: stay until the upload is over.
        while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });

    // Resident memory over the run.
    std::vector<std::pair<double, long long>> rss;
    std::thread sampler([&] {
        while (!finished) {
            rss.push_back({double(rawSent) / double(total), rssKiB()});
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    JobQueue queue(tmp);
    std::vector<jobqueue::FileInfo> infos;
    for (const Source &s : sources) {
        const Corroboration c = corroboration(folder + "/" + s.rel);
        infos.push_back({s.rel, c.size, c.mtime});
    }
    queue.add_job(Job::from_map({{"jobname", jobName}, {"renderapp", "Blender 3.6"}, {"jobfolder", folder}}), infos);
    const double t0 = now();
    tractor.pickup_new_job();
    bool timedOut = false;
    while (jobsEnded == 0 || !queue.jobs(true, true).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jobsEnded == 0 ? 20 : 2));
        if (now() - t0 > 7200 || farmFailed) {
            timedOut = true;
            break;
        }
    }
    const double seconds = now() - t0;
    finished = true;
    faulter.join();
    sampler.join();
    tractor.start_stopping();
    tractor.join();
    setUploadObserver(nullptr);
    ::kill(farm, SIGTERM);
    ::waitpid(farm, nullptr, 0);
    if (timedOut)
        std::cout << (farmFailed ? "the farm did not come back\n" : "the upload did not end within two hours\n");

    // ---- every file at the farm, byte for byte ----
    long long lost = 0, corrupted = 0, missingFiles = 0, badFiles = 0;
    std::vector<char> a(1 << 20), b(1 << 20);
    const std::string corral = state + "/jobs/" + jobName + "/corral";
    for (const Source &s : sources) {
        std::ifstream src(folder + "/" + s.rel, std::ios::binary), dst(corral + "/" + s.rel, std::ios::binary);
        if (!dst) {
            ++missingFiles;
            lost += s.size;
            continue;
        }
        long long differ = 0, got = 0;
        while (src) {
            src.read(a.data(), std::streamsize(a.size()));
            dst.read(b.data(), src.gcount());
            const long long m = dst.gcount();
            got += m;
            if (std::memcmp(a.data(), b.data(), size_t(m)) != 0)
                for (long long i = 0; i < m; ++i) differ += a[size_t(i)] != b[size_t(i)];
        }
        char extra;
        const bool longer = bool(dst.read(&extra, 1));
        if (got < s.size) lost += s.size - got;
        corrupted += differ + (longer ? 1 : 0);
        if (got != s.size || differ || longer) ++badFiles;
    }

    // ---- figures ----
    const long long chunk = UploadSettings::fromFarmSettings(farmSettings()).chunkSize;
    const long long capacity = socketBufferCapacity();
    std::cout << fmt::format("\nupload: {:.1f} s, {:.1f} MB/s through the faults; {} conversations\n", seconds,
                             double(total) / 1e6 / seconds, connects.load());
    std::cout << fmt::format("sent {} file bytes ({} on the wire); sent again {} file bytes ({} on the wire)\n",
                             withCommas(rawSent), withCommas(wireSent), withCommas(resentRaw), withCommas(resentWire));
    // The buffers a drop loses, all logged by the two ends as the link goes:
    //   - the kernel's queues at both ends: what the agent gave its sockets
    //     less what the farm read from its own;
    //   - the agent's: its connections' send buffers, and the messages yielded
    //     but not yet taken by a connection;
    //   - the farm's: what it read but had not handled, partial frames and
    //     messages waiting for an earlier number from another connection.
    std::cout << "\nfault              at   file bytes again   wire bytes again   kernel queues   agent buffers   "
                 "farm buffers   open files x chunk   bound (buffers + chunks)   within\n";
    bool resendMet = true;
    long long worstAgainPerFault = 0;
    for (const Fault &f : faults) {
        const long long bound = f.queued + f.agentUnsent + f.farmHeld + (long long)f.openFiles * chunk;
        // Wire bytes are what the buffers held; file bytes are what was read again.
        const bool met = f.resentWire <= bound;
        resendMet = resendMet && met;
        worstAgainPerFault = std::max(worstAgainPerFault, f.resentWire);
        std::cout << fmt::format("{:<14} {:5.1f}%  {:>17}  {:>17}  {:>14}  {:>14}  {:>13}  {:>19}  {:>25}   {}\n",
                                 f.kind, 100 * f.fraction, withCommas(f.resentRaw), withCommas(f.resentWire),
                                 withCommas(f.queued), withCommas(f.agentUnsent), withCommas(f.farmHeld),
                                 fmt::format("{} x {}", f.openFiles, withCommas(chunk)), withCommas(bound),
                                 met ? "yes" : "NO");
        if (!met)
            for (const auto &[wire, again] : f.againByFile)
                std::cout << fmt::format("    {} again: {}\n", wire, withCommas(again));
    }
    std::cout << fmt::format("socket buffer capacity per connection (tcp_wmem + tcp_rmem maxima): {}\n",
                             withCommas(capacity));

    // Memory: the first tenth of the upload against the rest.
    long long early = 0, late = 0, peak = 0;
    for (const auto &[fraction, kib] : rss) {
        if (fraction < 0.1)
            early = std::max(early, kib);
        else
            late = std::max(late, kib);
        peak = std::max(peak, kib);
    }
    std::cout << "\nresident memory (MiB) by tenth of the upload:";
    for (int tenth = 0; tenth < 10; ++tenth) {
        long long m = 0;
        for (const auto &[fraction, kib] : rss)
            if (int(fraction * 10) == tenth) m = std::max(m, kib);
        // A tenth sent between two samples has none.
        std::cout << (m ? fmt::format(" {:.0f}", double(m) / 1024) : std::string(" -"));
    }
    std::cout << "\n";

    const auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    const bool flat = late <= early + 32 * 1024;
    std::cout
        << "\ntargets:\n"
        << fmt::format("  bytes lost {} and corrupted {} ({} files missing, {} differ) = 0: {}\n", withCommas(lost),
                       withCommas(corrupted), missingFiles, badFiles, verdict(lost == 0 && corrupted == 0 && !timedOut))
        << fmt::format(
               "  the agent never restarted (restart requests {}, the same process and tractor throughout): {}\n",
               restartsAsked.load(), verdict(restartsAsked == 0))
        << fmt::format("  faults done {} of {}: {}\n", faults.size(), plan.size(),
                       verdict(faults.size() == plan.size()))
        << fmt::format(
               "  sent again per fault <= what the buffers held + one chunk per open file (worst {} wire bytes): {}\n",
               withCommas(worstAgainPerFault), verdict(resendMet))
        << fmt::format(
               "  memory flat: peak after the first tenth {:.1f} MiB vs {:.1f} MiB in it (+32 MiB allowed): {}\n",
               double(late) / 1024, double(early) / 1024, verdict(flat));
    return lost == 0 && corrupted == 0 && !timedOut ? 0 : 1;
}
