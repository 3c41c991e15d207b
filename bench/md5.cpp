// Checksum throughput: the MD5 pool over 1 GiB of files against what one core
// does with OpenSSL alone ("openssl speed -evp md5", 16384-byte blocks).
// Usage: bench_md5 [folder for the test files] (default: the system temp folder)
#include "common/Checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vantorell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes sixteen 64 MiB files of generated bytes, reads them once untimed, then times pools of one
// and two workers. bestOf gives each run an empty cache and keeps the fastest; main also calls
// timePool directly, for the warm-up and for two passes over one shared cache, the second of which
// is the warm figure. The one-core openssl rate is taken before the timed pool runs and divides
// the two-worker rate at the end. A failed write or a missing checksum ends the process at once.
constexpr int FileCount = 16;
constexpr size_t FileSize = 64u << 20;
constexpr double TotalBytes = double(FileCount) * double(FileSize);

void writeFiles(const std::vector<std::string> &paths) {
    std::vector<unsigned char> chunk(1 << 20);
    unsigned x = 12345;
    for (size_t f = 0; f < paths.size(); ++f) {
        const int fd = ::open(paths[f].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(paths[f].c_str());
            std::exit(1);
        }
        // Writes whole chunks, so FileSize has to stay a multiple of the 1 MiB chunk: 64 passes
        // give exactly 64 MiB.
        for (size_t off = 0; off < FileSize; off += chunk.size()) {
            for (auto &b : chunk) {
                // The fixed seed gives the same bytes on every run. Unsigned overflow wraps by
                // definition, and the byte is taken from bits 16 to 23 because the low bits of
                // such a generator repeat soonest.
                x = x * 1103515245u + 12345u;
                b = (unsigned char)(x >> 16);
            }
            // A short write fails here too, not just -1, since the rates assume full-sized files.
            if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
                std::perror("write");
                std::exit(1);
            }
        }
        ::close(fd);
    }
}

// The process clock adds up all threads, so a call on the main thread includes the pool's workers,
// and two busy workers can use more CPU seconds than wall seconds.
double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The huge defaults lose to any real run, so bestOf takes its first result without a special case.
struct Timing {
    double wall = 1e9;  // seconds
    double cpu = 1e9;   // CPU seconds of the whole process
};

// Time for a pool of `workers` to answer every path through `cache`.
Timing timePool(MD5Cache &cache, int workers, const std::vector<std::string> &paths) {
    // Both clocks start before the pool exists, so starting its threads is part of the time.
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    MD5CacheThreadPool pool(cache, workers);
    pool.extend(paths);
    size_t got = 0;
    while (got < paths.size()) {
        for (const auto &r : pool.pop_waiting()) {
            // Stops rather than skips: main divides the full TotalBytes by the time, so a file
            // left out would raise the rate.
            if (!r.second) {
                std::fprintf(stderr, "no checksum for %s\n", r.first.c_str());
                std::exit(1);
            }
            ++got;
        }
        // Sleeping keeps this thread's polling from being charged to the pool by cpuSeconds. Once
        // the last answer is in, the sleep is skipped so it does not lengthen the run.
        if (got < paths.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The result is computed before the pool is destroyed, so shutting it down is not timed.
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpuStart};
}

Timing bestOf(int runs, int workers, const std::vector<std::string> &paths) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        MD5Cache fresh;
        const Timing t = timePool(fresh, workers, paths);
        // Wall time alone decides; the CPU figure comes from that same run and need not be the
        // lowest seen.
        if (t.wall < best.wall) best = t;
    }
    return best;
}

std::string loadAverage() {
    double l[3] = {0, 0, 0};
    if (::getloadavg(l, 3) != 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

// One core's MD5 rate in MB/s from "openssl speed", or 0 when it cannot be read.
double opensslOneCore() {
    FILE *p = ::popen("openssl speed -evp md5 -bytes 16384 -seconds 3 2>&1", "r");
    if (!p) return 0;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    std::printf("---- openssl speed -evp md5 -bytes 16384 -seconds 3\n%s----\n", out.c_str());
    // The result line: "md5   <rate>k" with the rate in thousands of bytes per second.
    std::istringstream lines(out);
    std::string line;
    double rate = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, last, w;
        words >> first;
        if (first != "md5" && first != "MD5") continue;
        while (words >> w) last = w;
        // atof stops at the k: a last word of 812345.67k gives about 812.3 MB/s. With no matching
        // line the rate stays 0, and main then leaves out the ratio.
        if (!last.empty() && last.back() == 'k') rate = std::atof(last.c_str()) / 1000.0;
    }
    return rate;
}

}  // namespace

int main(int argc, char **argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    // The process id keeps runs that share a base folder apart, and lets the clean-up remove the
    // whole folder.
    const fs::path dir = base / ("vantorell-bench-md5-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < FileCount; ++i) paths.push_back((dir / ("file" + std::to_string(i) + ".bin")).string());

    std::printf("Writing %d files of %zu MiB in %s\n", FileCount, FileSize >> 20, dir.c_str());
    writeFiles(paths);
    // One untimed pass so every run reads from the page cache alike.
    { MD5Cache warmup; timePool(warmup, 2, paths); }

    std::printf("load average before: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
    const double openssl = opensslOneCore();
    const Timing one = bestOf(2, 1, paths);
    const Timing two = bestOf(3, 2, paths);

    MD5Cache cache;
    // Only fills the cache; its time is dropped.
    timePool(cache, 2, paths);
    const Timing warm = timePool(cache, 2, paths);

    // Decimal megabytes, about 1073.7 for the 1 GiB, to match the units of the openssl rate.
    const double mb = TotalBytes / 1e6;
    std::printf("load average after: %s\n", loadAverage().c_str());
    std::printf("openssl speed md5, one core, 16384-byte blocks: %8.1f MB/s (per CPU second, as openssl counts)\n", openssl);
    std::printf("MD5 pool, 1 worker,  1 GiB in %6.3f s:        %8.1f MB/s (%.1f MB per CPU second)\n", one.wall,
                mb / one.wall, mb / one.cpu);
    std::printf("MD5 pool, 2 workers, 1 GiB in %6.3f s:        %8.1f MB/s (%.1f MB per CPU second)\n", two.wall,
                mb / two.wall, mb / two.cpu);
    if (openssl > 0)
        std::printf("pool on 2 workers / one-core openssl:            %8.2f x (target >= 1.60 x)\n",
                    mb / two.wall / openssl);
    std::printf("warm cache, %d files answered in:               %8.3f ms\n", FileCount, warm.wall * 1000);

    // With an error code, a failed clean-up neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
