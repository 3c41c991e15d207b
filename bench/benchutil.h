#pragma once
// What the benchmarks that talk to the reference farm share: test data,
// reading a file whole, another process's CPU time, running a program, a
// scratch folder of their own and the agent's output kept off the figures. They start vantorell-farmsim with
// testsupport::spawnFarmSim (tests/support/FarmSimProcess.h), as the tests do.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchutil {

// One line per figure, beside its yardstick and target: scripts/bench.sh
// gathers these lines into the table it ends with.
inline void figure(const std::string &what, const std::string &now, const std::string &yardstick,
                   const std::string &target, bool met) {
    std::cout << "figure: " << what << " | " << now << " | " << yardstick << " | " << target << " | "
              << (met ? "met" : "MISSED") << std::endl;
}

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
    static const char *words[] = {"setAttr", "createNode", "connectAttr", "transform", "mesh",  "vertex",
                                  "normal",  "uv",         "material",    "shader",    "-type", "double3"};
    char line[160];
    while (s.size() < size) {
        const uint64_t v = r.next();
        const int n = std::snprintf(line, sizeof line, "%s \"|obj%u|shape%u.%s\" %.3f %.3f %.3f;\n", words[v % 12],
                                    unsigned(v >> 8) % 500, unsigned(v >> 20) % 40, words[(v >> 32) % 12],
                                    double((v >> 40) % 20000) / 1000.0 - 10, double((v >> 24) % 20000) / 1000.0 - 10,
                                    double((v >> 4) % 2000) / 100.0);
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

// Runs a program (looked up in PATH unless given with a folder) with its
// standard output to `out` and its errors dropped; its exit status, and its
// CPU seconds in `cpu`.
inline int run(const std::vector<std::string> &args, const std::string &out = "/dev/null", double *cpu = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0) _exit(126);
        ::dup2(fd, 1);
        ::dup2(null, 2);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    if (cpu)
        *cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder under `base` named prefix-XXXXXX, removed with everything in
// it when this goes, unless `keep` (gigabytes of test data never stay behind
// by accident). path() is empty when it could not be made.
class ScratchFolder {
public:
    ScratchFolder(const std::string &base, const std::string &prefix, bool keep = false) : keep_(keep) {
        std::string name = base + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(name.data()))
            path_ = name;
        else
            std::perror("mkdtemp");
    }
    ~ScratchFolder() { removeNow(); }
    // For a program that leaves with _Exit, past the destructors.
    void removeNow() {
        if (path_.empty()) return;
        if (keep_) {
            std::cerr << "kept " << path_ << "\n";
        } else {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
        path_.clear();
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool keep_;
};

// The agent's log lines also go to standard output: while this lives, file
// descriptor 1 writes to `file` and std::cout to the real standard output,
// where the figures go. ok() is false when it could not be set up.
class FiguresOnly {
public:
    explicit FiguresOnly(const std::string &file) {
        std::cout.flush();
        figures_ = ::dup(1);
        const int agentOut = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (figures_ < 0 || agentOut < 0 || ::dup2(agentOut, 1) < 0) {
            std::perror("redirecting the agent's output");
            if (agentOut >= 0) ::close(agentOut);
            return;
        }
        ::close(agentOut);
        buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(figures_, std::ios::out);
        saved_ = std::cout.rdbuf(buffer_.get());
    }
    ~FiguresOnly() {
        if (!saved_) return;
        std::cout.flush();
        std::cout.rdbuf(saved_);
    }
    FiguresOnly(const FiguresOnly &) = delete;
    FiguresOnly &operator=(const FiguresOnly &) = delete;
    bool ok() const { return saved_ != nullptr; }

private:
    int figures_ = -1;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::streambuf *saved_ = nullptr;
};

}  // namespace benchutil
