#pragma once
// Shared by the fuzz targets: a private scratch folder, whole-file writes and
// the one way a finding is reported. Every target refuses bad input only by
// throwing a VantorellError; anything else escaping is a finding too.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fuzzsupport {

// A folder of this process, made on first use and removed at exit.
inline const std::filesystem::path &scratch() {
    static const std::filesystem::path dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::filesystem::path p = std::filesystem::path(base && *base ? base : "/tmp") /
                                  ("vantorell-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        static struct Cleanup {
            std::filesystem::path p;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(p, ec);
            }
        } cleanup{p};
        return p;
    }();
    return dir;
}

inline void writeFile(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

[[noreturn]] inline void finding(const std::string &what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzzsupport
