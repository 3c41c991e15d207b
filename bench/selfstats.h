#pragma once
// This process's own cost while it idles: CPU seconds and wake-ups.
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace benchutil {

// Voluntary context switches of every thread of this process so far.
inline long long wakeUps() {
    long long total = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
    return total;
}

// User and system CPU time of this process so far.
inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace benchutil
