// Figures for ckzip: packing and unpacking a large stored archive, with the
// peak memory of the process to show the data is streamed.
#include "common/CkZip.h"

#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// ru_maxrss is a high-water mark, counted in KiB on Linux: it can rise but not fall, so a reading
// covers everything the process has done so far.
static long peakKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int main(int argc, char **argv) {
    QTemporaryDir tmp;
    const fs::path root(tmp.path().toStdString());
    const int files = 4;
    // With the default of 64 the total is 4 * 64 = 256 MiB; an argument atoi can't read becomes 0
    // and makes empty files.
    const std::size_t mib = argc > 1 ? std::size_t(std::atoi(argv[1])) : 64;  // per file
    std::vector<std::string> names;
    {
        // One 1 MiB block is written over and over, so making the test files costs this process
        // little memory whatever their size.
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 13);
        for (int f = 0; f < files; ++f) {
            names.push_back("frames/frame_" + std::to_string(f) + ".exr");
            fs::create_directories(root / "src" / "frames");
            std::ofstream out(root / "src" / names.back(), std::ios::binary);
            for (std::size_t m = 0; m < mib; ++m) out.write(block.data(), std::streamsize(block.size()));
        }
    }
    const double total = double(files * mib);
    // Taken once the source files are written, so the growth up to the last reading belongs to zip
    // and unzip together.
    const long before = peakKiB();

    auto t0 = Clock::now();
    vantorell::ckzip::zip((root / "out.zip").string(), (root / "src").string(), names);
    const double packed = seconds(Clock::now() - t0);
    t0 = Clock::now();
    // Unpacks the archive just written, into a folder apart from the source, so packing has to
    // come first.
    vantorell::ckzip::unzip((root / "out.zip").string(), (root / "dst").string());
    const double unpacked = seconds(Clock::now() - t0);

    std::printf("zip   %.0f MiB stored: %.2f s (%.0f MiB/s)\n", total, packed, total / packed);
    std::printf("unzip %.0f MiB stored: %.2f s (%.0f MiB/s)\n", total, unpacked, total / unpacked);
    std::printf("peak memory %ld KiB before, %ld KiB after (files of %zu MiB)\n", before, peakKiB(), mib);
    return 0;
}
