// Job uploads through the real tractor thread into the reference farm server
// on loopback, in three phases with a fresh checksum cache each: incompressible
// files, compressible text, and many small files. Prints each phase's MB/s and
// files/s next to `openssl speed -evp aes-256-cbc` (one core) and `gzip -1` on
// the same data, run in the same invocation, the agent's peak RSS, and the load
// average (the machine is shared). Each phase's files are written just before
// it and removed after it, in /dev/shm when there is room (--dir to choose), so
// the figures are the upload's and not a shared disk's write-back.
//
//   bench_upload [MiB per large phase, default 1024] [--small N] [--farmsim PATH] [--keep]
//                [--profile perf.data] [--only incompressible|compressible|small] [--dir FOLDER]
//
// The small-file count defaults to 10,000 at 1024 MiB and shrinks with the size.
#include "FarmSimProcess.h"
#include "benchutil.h"
#include "common/Checksum.h"
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "jobs/JobQueue.h"
#include "tractor/Tractor.h"
#include "tractor/Upload.h"

#include <QCoreApplication>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;

namespace {

using benchutil::slurp;

double now() { return monotonic(); }

using benchutil::Random;
using benchutil::textPool;

// Creates the missing parent folders and replaces an existing file. The loop is needed because
// write may take fewer bytes than it was offered; a size of 0 leaves an empty file.
void writeWhole(const std::string &path, const char *data, size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        // A result of 0 counts as a failure too, since going on without progress would loop
        // forever.
        if (n <= 0) throw std::runtime_error("cannot write " + path);
        data += n;
        size -= size_t(n);
    }
    ::close(fd);
}

// One upload run and its results. makeData fills rels and bytes, the main loop and timeGzip the
// rest. A phase left out by --only keeps its zeros, and the summary tests seconds and gzipSeconds
// to tell.
struct Phase {
    std::string name;
    std::string job;
    std::string folder;
    // Paths relative to folder. The same strings name the files in the job's list and, with the
    // folder in front, on gzip's command line.
    std::vector<std::string> rels;
    long long bytes = 0;
    // Filled by the run.
    double seconds = 0;
    // Differences between two readings of each process's running total, taken around the phase.
    double agentCpu = 0, farmCpu = 0;
    // Chunk payloads as handed to the link, without the rest of each message.
    long long wireBytes = 0;
    double gzipSeconds = 0, gzipCpu = 0;
};

// Counts the calling thread alone, so work on other threads of the process does not enter the
// yardstick.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The primitives every uploaded byte goes through (MD5 of the file, AES-256-CBC
// on the wire) over as many incompressible bytes, on one core. Their cost does
// not depend on the values, so one random 1 MiB block stands for the files.
double md5AesCpuSeconds(long long bytes) {
    constexpr std::size_t Block = 1 << 20;
    // The cipher may return up to a block more than it was given in one call, because it holds
    // back a partial block; the 32 spare bytes cover that.
    std::vector<unsigned char> in(Block), out(Block + 32);
    benchutil::Random(7).fill(reinterpret_cast<char *>(in.data()), in.size());
    // Fixed values will do, as the output is thrown away and only the time counts.
    const unsigned char key[32] = {1}, iv[16] = {2};
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    // Read after the buffers are allocated and filled, so the random generator's cost is left out.
    const double start = threadCpuSeconds();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_EncryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, key, iv);
    for (long long done = 0; done < bytes; done += Block) {
        // The last round takes what is left: 2.5 MiB is done as 1, 1 and 0.5 MiB.
        const int n = int(std::min<long long>(Block, bytes - done));
        EVP_DigestUpdate(md, in.data(), std::size_t(n));
        int written = 0;
        EVP_EncryptUpdate(aes, out.data(), &written, in.data(), n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    int written = 0;
    EVP_DigestFinal_ex(md, digest, &digestSize);
    EVP_EncryptFinal_ex(aes, out.data(), &written);
    const double spent = threadCpuSeconds() - start;
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(aes);
    return spent;
}

// Large files of `each` bytes, up to `total`, from a writer of one 1 MiB buffer.
template <typename Fill>
void makeLarge(Phase &p, long long total, long long each, Fill fill) {
    // One buffer is reused for every file, so memory stays at 1 MiB whatever the total.
    std::vector<char> buffer(1 << 20);
    for (int i = 0; p.bytes < total; ++i) {
        // The last file takes the remainder: a total of 10 MiB in files of 4 MiB gives 4, 4 and 2.
        const long long size = std::min(each, total - p.bytes);
        const std::string rel = fmt::format("data/part{:03d}.bin", i);
        const std::string path = p.folder + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot write " + path);
        for (long long done = 0; done < size;) {
            const size_t n = size_t(std::min<long long>(size - done, (long long)buffer.size()));
            // The file's index and the offset let the filler give each buffer its own content, the
            // same again on every run.
            fill(buffer.data(), n, i, done);
            // Unlike writeWhole, this takes a short write as a failure rather than carrying on
            // with the rest.
            if (::write(fd, buffer.data(), n) != ssize_t(n)) throw std::runtime_error("cannot write " + path);
            done += (long long)n;
        }
        ::close(fd);
        p.rels.push_back(rel);
        // The loop over files runs on this sum, so it ends exactly at total when p starts out
        // empty.
        p.bytes += size;
    }
}

// CPU seconds since each process started: the farm is read from outside by its pid, this process
// through getrusage, which adds up all its threads. Callers subtract two readings. A negative
// reading for the farm is taken as 0.
struct ProcCpu {
    static double of(pid_t pid) { return std::max(0.0, benchutil::cpuSecondsOf(pid)); }
    static double self() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
};

// VmHWM is the kernel's high-water mark of resident memory, in KiB. The offset 6 skips the label,
// and atoll passes over the blanks after it. Gives -1 if the line is not found.
long long peakRssKiB() {
    std::istringstream status(slurp("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

// Keeps the first three fields, the averages over 1, 5 and 15 minutes, and drops the process
// counts behind them.
std::string loadAverage() {
    std::string s = slurp("/proc/loadavg");
    std::istringstream in(s);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// `openssl speed -evp aes-256-cbc` at 16384-byte blocks, in MB/s.
double opensslAesMBs(const std::string &tmp) {
    const std::string out = tmp + "/openssl.out";
    if (benchutil::run({"openssl", "speed", "-seconds", "3", "-bytes", "16384", "-evp", "aes-256-cbc"}, out) != 0)
        return 0;
    std::istringstream lines(slurp(out));
    for (std::string line; std::getline(lines, line);) {
        // The result line starts with the cipher's name, in capitals or small letters; everything
        // else openssl prints is passed over.
        if (line.rfind("AES-256-CBC", 0) != 0 && line.rfind("aes-256-cbc", 0) != 0) continue;
        std::istringstream fields(line);
        std::string word, last;
        while (fields >> word) last = word;
        // The last column is in thousands of bytes per second with a trailing k, so "1500000.00k"
        // becomes 1500 MB/s.
        if (!last.empty() && last.back() == 'k') last.pop_back();
        return std::atof(last.c_str()) / 1000.0;
    }
    return 0;
}

// `gzip -1` over every file of the phase (output discarded): wall and CPU seconds.
void timeGzip(Phase &p) {
    // All files go to a single gzip process, so the small files are not charged with thousands of
    // process starts. -c writes to standard output and leaves the sources in place.
    std::vector<std::string> args = {"gzip", "-1", "-c"};
    for (const auto &rel : p.rels) args.push_back(p.folder + "/" + rel);
    const double t = now();
    // After a failure gzipSeconds stays 0, and the summary leaves out this phase's gzip line.
    if (benchutil::run(args, "/dev/null", &p.gzipCpu) != 0) return;
    p.gzipSeconds = now() - t;
}

// Starts from the running executable's own link, so the result does not depend on the current
// folder or on how the program was called: /b/bench/bench_upload gives
// /b/tools/farmsim/vantorell-farmsim.
std::string defaultFarmsim() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools/farmsim/vantorell-farmsim").string();
}

}  // namespace

// The farm and the tractor start once and serve all phases, which run strictly one after another:
// write the data, queue the job, wait for its end, time gzip, delete. The yardsticks that need no
// phase data run after both have stopped, so they do not compete with the uploads.
int main(int argc, char **argv) {
    long long mib = 1024;
    // -1 means not given. The default depends on the MiB figure, which may come later on the
    // command line, so it is worked out after the loop.
    long long small = -1;
    std::string farmsim = defaultFarmsim();
    bool keep = false;
    std::string profile, only, base;
    // An option that needs a value but comes last matches none of its branches and ends in the
    // usage text with exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--small" && i + 1 < argc)
            small = std::max(1LL, std::atoll(argv[++i]));
        else if (a == "--farmsim" && i + 1 < argc)
            farmsim = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (a == "--profile" && i + 1 < argc)
            profile = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (!a.empty() && std::isdigit((unsigned char)a[0]))
            mib = std::max(1LL, std::atoll(a.c_str()));
        else {
            std::cerr << "usage: bench_upload [MiB] [--small N] [--farmsim PATH] [--keep] [--profile perf.data]\n"
                         "                    [--only incompressible|compressible|small] [--dir FOLDER]\n";
            return 2;
        }
    }
    // In proportion to the size, but at least 100: 1024 MiB gives 10,000 files, 256 MiB gives
    // 2,500, and 8 MiB would give 78 and is raised to 100.
    if (small < 0) small = std::max(100LL, 10000 * mib / 1024);
    std::signal(SIGPIPE, SIG_IGN);

    // In memory when there is room: the farm writes as much as the agent
    // reads, and a shared disk's write-back would be measured instead.
    if (base.empty()) {
        std::error_code ec;
        const auto room = fs::space("/dev/shm", ec);
        // Room for the sources and the farm's copy of them, plus 512 MiB to spare: the default
        // 1024 MiB asks for more than 2560 MiB free. If the query fails, /tmp is used.
        base = !ec && room.available > (unsigned long long)(2 * mib + 512) << 20 ? "/dev/shm" : "/tmp";
    }
    const benchutil::ScratchFolder scratch(base, "bench-upload", keep);
    if (scratch.path().empty()) return 1;
    const std::string tmp = scratch.path();
    // Nothing of the agent touches the real home.
    ::setenv("HOME", tmp.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp + "/xdg").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const benchutil::FiguresOnly figures(tmp + "/agent.out");
    if (!figures.ok()) return 1;
    // Qt sees the program name alone and none of the bench's options. QCoreApplication keeps a
    // reference to this variable, so it has to live as long as app.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    fs::create_directories(tmp + "/logs");
    setLogDir(tmp + "/logs");

    // ---- data, written phase by phase so that one phase's files are held at a time ----
    const long long total = mib << 20;
    // A sixteenth of the total, held between 1 and 64 MiB: 1024 MiB makes 16 files of 64 MiB, 4
    // MiB makes 4 files of 1 MiB.
    const long long each = std::max(1LL << 20, std::min(64LL << 20, total / 16));
    // The positions matter: makeData chooses the kind of data by index, and the targets at the end
    // read phases 0, 1 and 2 by number.
    std::vector<Phase> phases(3);
    phases[0].name = "incompressible";
    phases[1].name = "compressible";
    phases[2].name = "small files";
    for (size_t i = 0; i < phases.size(); ++i) {
        phases[i].job = fmt::format("job{}", 900 + i);
        phases[i].folder = fmt::format("{}/src{}", tmp, i);
    }
    // Matches the start of the name, so "small" selects "small files". Without --only every phase
    // is wanted.
    const auto wanted = [&](const Phase &p) { return only.empty() || p.name.rfind(only, 0) == 0; };
    const std::string pool = textPool(8 << 20);
    const auto makeData = [&](size_t index) {
        Phase &p = phases[index];
        if (index == 0) {
            // The seed has the file's index in its upper 32 bits and the offset below. Files are
            // at most 64 MiB, so the two never overlap and no two buffers share a seed.
            makeLarge(p, total, each, [](char *out, size_t n, int file, long long offset) {
                Random(uint64_t(file) << 32 ^ uint64_t(offset)).fill(out, n);
            });
        } else if (index == 1) {
            makeLarge(p, total, each, [&](char *out, size_t n, int file, long long offset) {
                // A different window of the pool per file and buffer; far apart from
                // the last one, so gzip's 32 KiB window gains nothing from repetition.
                const size_t start = size_t((uint64_t(file) * 1048573 + uint64_t(offset) * 7) % (pool.size() - n));
                // The remainder by pool.size() - n above keeps the whole window of n bytes inside
                // the pool.
                std::memcpy(out, pool.data() + start, n);
            });
        } else {
            std::string content(4096, '\0');
            for (long long i = 0; i < small; ++i) {
                // Windows start 40,961 bytes apart, ten file sizes and one byte, so neighbouring
                // files hold different text.
                const size_t start = size_t((uint64_t(i) * 40961) % (pool.size() - content.size()));
                std::memcpy(content.data(), pool.data() + start, content.size());
                // The number written over the beginning makes every file unique, even where two
                // windows of the pool coincide.
                const std::string tag = fmt::format("# file {}\n", i);
                std::memcpy(content.data(), tag.data(), tag.size());
                // A hundred files to a folder: number 1234 becomes shots/s012/f01234.ma.
                const std::string rel = fmt::format("shots/s{:03d}/f{:05d}.ma", i / 100, i);
                writeWhole(p.folder + "/" + rel, content.data(), content.size());
                p.rels.push_back(rel);
                p.bytes += (long long)content.size();
            }
        }
    };
    std::cout << fmt::format("{} MiB incompressible, {} MiB compressible and {} files of 4 KiB, in {}\n", mib, mib,
                             small, tmp)
              << std::flush;

    // ---- the farm ----
    const std::string state = tmp + "/farmstate", deploymentFile = tmp + "/deployment.json";
    const std::string farmOut = tmp + "/farmsim.out";
    const pid_t farm =
        testsupport::spawnFarmSim({farmsim, state, {0}, {"--write-deployment", deploymentFile}, farmOut, {}});
    int port = 0;
    // Polls the farm's output for the port it chose; 0 means not known yet. The newline must be
    // there too, or a number still being written could be read short.
    for (const double start = now(); !port; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        const std::string out = slurp(farmOut);
        const auto at = out.find("listening on 127.0.0.1:");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            port = std::atoi(out.c_str() + at + std::strlen("listening on 127.0.0.1:"));
        // Gives up at once if the farm has exited, otherwise after two minutes.
        if (::waitpid(farm, nullptr, WNOHANG) == farm || now() - start > 120) {
            std::cerr << "the farm did not start:\n" << out;
            return 1;
        }
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const auto deployment = nlohmann::json::parse(slurp(deploymentFile), nullptr, false);
    if (deployment.is_discarded() || !deployment.contains("farmPublicKey")) {
        std::cerr << "unreadable " << deploymentFile << "\n";
        ::kill(farm, SIGKILL);
        return 1;
    }

    // ---- the agent ----
    setFarmAddresses({{"127.0.0.1"}, {1}, {}});
    // Done before the setup is filled, because it takes PORTS and ADDRESSES.
    update_farm_ports({port});
    std::atomic<bool> online{false};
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
    setup.setOnline = [&](bool on) { online = on; };
    setup.jobStatusFinishedTimeout = [] { return 86400LL; };
    // These counters are shared between the upload observer and this thread, hence atomic. They
    // run on across phases, so the loop works with differences; firstChunkAt alone is put back to
    // 0.
    std::atomic<long long> wireBytes{0};
    std::atomic<int> jobsEnded{0};
    std::atomic<double> firstChunkAt{0};
    // The lambda refers to local variables of main, so it is set before the tractor starts and
    // removed only after the tractor has been joined.
    setUploadObserver([&](const JobUpload &, const Message &m) {
        if (m[0] == "corralwrite2") {
            wireBytes += (long long)m[2].data().size();
            // Only the first chunk since the last reset leaves its time here.
            if (firstChunkAt == 0) firstChunkAt = now();
        } else if (m[0] == "corralendjob") {
            ++jobsEnded;
        }
    });
    Tractor tractor(setup);
    tractor.start();
    for (const double start = now(); !online; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (now() - start > 60) {
            std::cerr << "the tractor did not connect\n";
            ::kill(farm, SIGKILL);
            return 1;
        }

    // Peak RSS from here on: the data pool above is the benchmark's, not the agent's.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Writing 5 to clear_refs brings the high-water mark down to the present resident size, so
    // this is the starting level for the peak read after the phases.
    const long long rssBefore = peakRssKiB();
    const std::string loadBefore = loadAverage();

    // `perf record` of the agent and the farm while the uploads run.
    pid_t perf = -1;
    if (!profile.empty()) {
        // In the child getppid() is this benchmark, which the agent runs inside, so perf watches
        // it together with the farm.
        perf = ::fork();
        if (perf == 0) {
            const std::string pids = fmt::format("{},{}", ::getppid(), farm);
            ::execlp("perf", "perf", "record", "-q", "-F", "1999", "-g", "-o", profile.c_str(), "-p", pids.c_str(),
                     static_cast<char *>(nullptr));
            // Reached only if perf could not be started. _exit skips the exit handlers and does
            // not flush stream buffers copied from the parent.
            _exit(127);
        }
        // Half a second for perf to attach before the first upload begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Opened on the same folder as setup.jobQueueFolder; a job added here reaches the tractor
    // through it.
    JobQueue queue(tmp);
    for (size_t index = 0; index < phases.size(); ++index) {
        Phase &p = phases[index];
        if (!wanted(p)) continue;
        makeData(index);
        std::vector<jobqueue::FileInfo> infos;
        for (const auto &rel : p.rels) {
            // Size and modification time are read from the file just written and go into the job's
            // list with its path.
            const Corroboration c = corroboration(p.folder + "/" + rel);
            infos.push_back({rel, c.size, c.mtime});
        }
        queue.add_job(Job::from_map({{"jobname", p.job}, {"renderapp", "Blender 3.6"}, {"jobfolder", p.folder}}),
                      infos);
        const long long wire0 = wireBytes;
        const double cpu0 = ProcCpu::self(), farm0 = ProcCpu::of(farm);
        const double t0 = now();
        // Read before the tractor is told of the job. Taken later, it could already include this
        // job's end, and the wait below would not finish.
        const int ended = jobsEnded;
        firstChunkAt = 0;
        tractor.pickup_new_job();
        // Reading the queue parses the job's file list: only once the job was
        // closed, so the agent's thread is not disturbed.
        while (jobsEnded == ended || !queue.jobs(true, true).empty()) {
            // Every 5 ms while the upload runs, then every 1 ms, so that the last wait for the
            // queue to empty adds little to the measured time.
            std::this_thread::sleep_for(std::chrono::milliseconds(jobsEnded == ended ? 5 : 1));
            if (now() - t0 > 3600) {
                std::cerr << p.name << ": no end within an hour\n";
                ::kill(farm, SIGKILL);
                return 1;
            }
        }
        // Runs from the pickup until the queue is empty; writing the files and listing them came
        // before t0 and are not counted.
        p.seconds = now() - t0;
        p.agentCpu = ProcCpu::self() - cpu0;
        p.farmCpu = ProcCpu::of(farm) - farm0;
        p.wireBytes = wireBytes - wire0;
        // MB means 1e6 bytes here, although sizes are chosen in MiB: 1024 MiB in 2 s shows as
        // 536.9 MB/s. A wire share below 100% means the payloads were smaller than the files.
        std::cout << fmt::format(
                         "{:>15}: {:8.1f} MB/s {:9.0f} files/s  ({:.2f} s; CPU agent {:.2f} s, farm {:.2f} s; "
                         "{:.1f} MB per CPU second; wire {:.0f}% of the data; first chunk after {:.2f} s)\n",
                         p.name, double(p.bytes) / 1e6 / p.seconds, double(p.rels.size()) / p.seconds, p.seconds,
                         p.agentCpu, p.farmCpu, double(p.bytes) / 1e6 / (p.agentCpu + p.farmCpu),
                         100.0 * double(p.wireBytes) / double(p.bytes), firstChunkAt - t0)
                  << std::flush;
        // The yardstick on the same data, then room for the next phase.
        timeGzip(p);
        // Comes after timeGzip, which still reads the sources. Both the sources and the farm's
        // copy go, so the next phase finds the same room.
        if (!keep) {
            fs::remove_all(p.folder);
            fs::remove_all(fmt::format("{}/jobs/{}/corral", state, p.job));
        }
    }
    // Read before the yardsticks below allocate memory of their own. gzip ran as a separate
    // process and is not part of it.
    const long long rss = peakRssKiB();
    // perf record finishes its data file on SIGINT, and the wait lets it do so before the program
    // goes on.
    if (perf > 0) {
        ::kill(perf, SIGINT);
        ::waitpid(perf, nullptr, 0);
    }
    const std::string loadAfter = loadAverage();
    // The tractor goes first, while the farm is still up; once joined it can no longer call the
    // observer, which is then removed, and the farm is ended last.
    tractor.start_stopping();
    tractor.join();
    setUploadObserver(nullptr);
    ::kill(farm, SIGTERM);
    ::waitpid(farm, nullptr, 0);

    // ---- the yardsticks, in the same invocation ----
    const double aes = opensslAesMBs(tmp);
    const std::string loadEnd = loadAverage();

    std::cout << fmt::format("\nopenssl speed -evp aes-256-cbc (one core, 16 KiB blocks): {:.1f} MB/s\n", aes);
    for (const Phase &p : phases)
        if (wanted(p) && p.gzipSeconds > 0)
            std::cout << fmt::format("gzip -1 on the {} data: {:.1f} MB/s ({:.1f} MB per CPU second)\n", p.name,
                                     double(p.bytes) / 1e6 / p.gzipSeconds, double(p.bytes) / 1e6 / p.gzipCpu);
    std::cout << fmt::format("agent peak RSS during the uploads: {:.1f} MiB (at the start {:.1f} MiB)\n",
                             double(rss) / 1024, double(rssBefore) / 1024);
    std::cout << fmt::format("load average: {} before, {} after the uploads, {} at the end\n", loadBefore, loadAfter,
                             loadEnd);

    // A phase that was not run has 0 seconds; this gives 0 for it rather than dividing by zero.
    const auto rate = [](const Phase &p) { return p.seconds > 0 ? double(p.bytes) / 1e6 / p.seconds : 0.0; };
    const double gzip1 = phases[1].gzipSeconds > 0 ? double(phases[1].bytes) / 1e6 / phases[1].gzipSeconds : 0;
    const auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    // The first two targets move with the machine: an AES rate of 1200 MB/s asks for 600, a gzip
    // rate of 90 MB/s for 180. The memory figure is in KiB, so 200 MiB is compared as 204,800.
    std::cout << "\ntargets:\n"
              << fmt::format("  incompressible {:.1f} MB/s >= 0.5 x AES = {:.1f}: {}\n", rate(phases[0]), aes / 2,
                             verdict(rate(phases[0]) >= aes / 2))
              << fmt::format("  compressible {:.1f} MB/s >= 2 x gzip -1 = {:.1f}: {}\n", rate(phases[1]), 2 * gzip1,
                             verdict(rate(phases[1]) >= 2 * gzip1))
              << fmt::format("  small files {:.0f} files/s >= 2,000: {}\n",
                             double(phases[2].rels.size()) / phases[2].seconds,
                             verdict(double(phases[2].rels.size()) / phases[2].seconds >= 2000))
              << fmt::format("  peak RSS {:.1f} MiB <= 200: {}\n", double(rss) / 1024, verdict(rss <= 200 * 1024));

    const Phase &bulk = phases[0], &many = phases[2];
    if (wanted(bulk) && bulk.seconds > 0) {
        // Runs over exactly as many bytes as the phase sent, so the ratio compares equal work. The
        // times are scaled to a GiB for printing: 1.1 s for 512 MiB shows as 2.20 s.
        const double primitives = md5AesCpuSeconds(bulk.bytes), gib = double(bulk.bytes) / double(1 << 30);
        benchutil::figure("agent CPU per GiB of incompressible upload",
                          fmt::format("{:.2f} s, {:.2f}x", bulk.agentCpu / gib, bulk.agentCpu / primitives),
                          fmt::format("MD5 + AES-256-CBC {:.2f} s", primitives / gib), "<= 1.15x",
                          bulk.agentCpu <= 1.15 * primitives);
    }
    if (wanted(many) && many.seconds > 0) {
        // 10,000 files in 0.8 s make 12,500 files/s.
        const double rate = double(many.rels.size()) / many.seconds;
        benchutil::figure("4 KiB files uploaded per second", fmt::format("{:.0f} files/s", rate),
                          fmt::format("{} files", many.rels.size()), ">= 10,000 files/s", rate >= 10000);
    }
    // A missed target shows in the printed text alone; the exit code reports only whether the
    // benchmark ran to its end.
    return 0;
}
