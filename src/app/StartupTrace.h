#pragma once
// With VANTORELL_STARTUP_TRACE set, a line per start-up phase on stderr: the
// time since the process started and since the last phase, so a slower start
// names the phase that grew.
#include <QtGlobal>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <unistd.h>

namespace vantorell {

class StartupTrace {
public:
    StartupTrace() : on_(qEnvironmentVariableIsSet("VANTORELL_STARTUP_TRACE")) {
        if (!on_) return;
        start_ = processStart();
        last_ = start_;
        mark("main");
    }

    void mark(const char *phase) {
        if (!on_) return;
        const double t = now();
        std::fprintf(stderr, "startup %8.1f ms  +%7.1f ms  %s\n", (t - start_) * 1e3, (t - last_) * 1e3, phase);
        last_ = t;
    }

private:
    static double now() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    // The process's start on the same clock (field 22 of /proc/self/stat, in
    // clock ticks since boot); the clock's reading when that cannot be read.
    static double processStart() {
        std::ifstream in("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return now();
        unsigned long long ticks = 0;
        int field = 2;
        for (std::size_t i = close + 1; i < stat.size() && field < 22;) {
            while (i < stat.size() && stat[i] == ' ') ++i;
            ++field;
            const std::size_t end = stat.find(' ', i);
            if (field == 22) ticks = std::stoull(stat.substr(i, end - i));
            i = end == std::string::npos ? stat.size() : end;
        }
        timespec boot{};
        ::clock_gettime(CLOCK_BOOTTIME, &boot);
        const double sinceBoot = double(boot.tv_sec) + double(boot.tv_nsec) / 1e9;
        return now() - (sinceBoot - double(ticks) / double(::sysconf(_SC_CLK_TCK)));
    }

    bool on_;
    double start_ = 0;
    double last_ = 0;
};

}  // namespace vantorell
