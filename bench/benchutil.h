#pragma once
// What the benchmarks that talk to the reference farm share: test data,
// reading a file whole and another process's CPU time. They start vantorell-farmsim with
// testsupport::spawnFarmSim (tests/support/FarmSimProcess.h), as the tests do.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace benchutil {

// xorshift64*: fast enough to write a GiB without dominating the run.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ull;
    }
    void fill(char *out, size_t size) {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const uint64_t v = next();
            std::memcpy(out + i, &v, 8);
        }
        for (; i < size; ++i) out[i] = char(next() >> 56);
    }
};

// Scene-like text: keywords, names and numbers, as an ASCII scene holds them.
inline std::string textPool(size_t size) {
    Random r(77);
    std::string s;
    s.reserve(size + 200);
    static const char *words[] = {"setAttr", "createNode", "connectAttr", "transform", "mesh", "vertex",
                                  "normal",  "uv",         "material",    "shader",    "-type", "double3"};
    char line[160];
    while (s.size() < size) {
        const uint64_t v = r.next();
        const int n = std::snprintf(line, sizeof line, "%s \"|obj%u|shape%u.%s\" %.3f %.3f %.3f;\n",
                                    words[v % 12], unsigned(v >> 8) % 500, unsigned(v >> 20) % 40,
                                    words[(v >> 32) % 12], double((v >> 40) % 20000) / 1000.0 - 10,
                                    double((v >> 24) % 20000) / 1000.0 - 10, double((v >> 4) % 2000) / 100.0);
        s.append(line, size_t(n));
    }
    s.resize(size);
    return s;
}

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
