#pragma once
// What the benchmarks that talk to the reference farm share: reading a file
// whole, another process's CPU time, and starting vantorell-farmsim on a free
// loopback port.
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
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

// Starts the farm with its state in `state`; it writes its deployment file
// (addresses, keys) to `deploymentFile` once it listens. Its output goes to
// `outFile`, its errors to `errFile` (the same file when not given).
inline pid_t startFarmSim(const std::string &farmsim, const std::string &state, const std::string &deploymentFile,
                          const std::string &outFile, std::string errFile = {}) {
    if (errFile.empty()) errFile = outFile;
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = errFile == outFile ? o : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(farmsim.c_str(), farmsim.c_str(), "--state", state.c_str(), "--listen", "127.0.0.1:0",
            "--write-deployment", deploymentFile.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
}

}  // namespace benchutil
