#pragma once
// What the benchmarks that talk to the reference farm share: reading a file
// whole and another process's CPU time. They start vantorell-farmsim with
// testsupport::spawnFarmSim (tests/support/FarmSimProcess.h), as the tests do.
#include <fstream>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace benchutil {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// User and system CPU seconds of a process so far, from /proc; -1 when unknown.
inline double cpuSecondsOf(pid_t pid) {
    // utime and stime are fields 14 and 15; the name in parentheses may hold blanks.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace benchutil
