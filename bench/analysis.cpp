// Job folder analysis against the system's own tools: the walk of a tree of
// 100,000 files in 2,000 folders against `find -printf '%s %T@'`, and the
// absolute-path search of a 200 MB scene against `grep -c`, and what
// collecting the scene's file references adds to the line-mode search (the
// mode Maya scenes are read in) and to the whole analysis of a job holding
// the tree. Every run is warmed first (the page cache
// cannot be dropped here); best of three. With and without references run in
// turns, so both meet the same spells of load on a shared machine, and their
// CPU time is printed beside the wall time: it moves far less with the load.
#include "benchutil.h"
#include "core/FarmSettings.h"
#include "jobs/JobAnalysis.h"
#include "jobs/SceneReferences.h"

#include <QCoreApplication>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
    double wall = 1e9, cpu = 1e9;  // the best of the runs, each
};

double processCpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void timeOnce(Timing &t, const std::function<void()> &f) {
    const double cpu = processCpu();
    const auto start = Clock::now();
    f();
    t.wall = std::min(t.wall, std::chrono::duration<double>(Clock::now() - start).count());
    t.cpu = std::min(t.cpu, processCpu() - cpu);
}

// `a` and `b` in turns, `runs` times each.
std::pair<Timing, Timing> inTurns(int runs, const std::function<void()> &a, const std::function<void()> &b) {
    Timing ta, tb;
    for (int i = 0; i < runs; ++i) {
        timeOnce(ta, a);
        timeOnce(tb, b);
    }
    return {ta, tb};
}

double percentMore(double with, double without) { return 100.0 * (with - without) / without; }

double bestOf(int runs, const std::function<void()> &f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void shell(const std::string &command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const fs::path base = fs::temp_directory_path() / ("bench_analysis_" + std::to_string(::getpid()));
    const fs::path tree = base / "job", empty = base / "empty", scene = base / "scene.ma", nothing = base / "none.ma";
    constexpr int Folders = 2000, FilesPerFolder = 50, Quoted = 1000;
    constexpr long long SceneBytes = 200LL * 1024 * 1024;

    // The tree: 40 folders of 50 subfolders, each with 50 small files.
    std::vector<std::string> files;
    for (int f = 0; f < Folders; ++f) {
        const fs::path folder = tree / ("shot" + std::to_string(f / 50)) / ("layer" + std::to_string(f % 50));
        fs::create_directories(folder);
        for (int i = 0; i < FilesPerFolder; ++i) {
            const fs::path file = folder / ("frame" + std::to_string(i) + ".png");
            std::ofstream(file, std::ios::binary) << std::string(std::size_t(i % 7), 'p');
            files.push_back(file.string());
        }
    }
    fs::create_directories(empty);
    std::ofstream(nothing).close();

    // The scene: Maya-like lines, quotes on every one, with 1,000 quoted
    // paths of files in the tree spread evenly.
    {
        std::ofstream out(scene, std::ios::binary);
        const std::string filler = "\tsetAttr \".pt[1234]\" -type \"float3\" 0.12345 6.78901 2.34567 ;\n";
        const long long lines = SceneBytes / static_cast<long long>(filler.size());
        const long long every = lines / Quoted;
        int quoted = 0;
        std::string block;
        for (long long l = 0; l < lines; ++l) {
            if (l % every == every / 2 && quoted < Quoted)
                block += "\tsetAttr \".ftn\" -type \"string\" \"" + files[std::size_t(quoted++) * 97 % files.size()] +
                         "\";\n";
            else
                block += filler;
            if (block.size() > (1 << 20)) {
                out << block;
                block.clear();
            }
        }
        out << block;
    }
    const long long sceneSize = (long long)fs::file_size(scene);

    // Warm both sides.
    shell("find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null");
    // grep's output goes to a file: with /dev/null it would stop at the first match.
    const std::string grep = "grep -c '\"/' '" + scene.string() + "' > '" + (base / "grep.out").string() + "'";
    shell(grep);

    const std::string invalidCharacters = vantorell::FarmSettings().getString("JobBuilderInvalidCharacters");
    std::size_t walked = 0;
    const double findTime = bestOf(3, [&] { shell("find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null"); });
    const double walkTime = bestOf(3, [&] {
        JobAnalysis a(tree.string(), nothing.string(), invalidCharacters);
        a.join();
        walked = a.file_info_list().size();
    });

    std::size_t found = 0, foundByLines = 0;
    const double grepTime = bestOf(3, [&] { shell(grep); });
    const double chunkTime = bestOf(3, [&] {
        JobAnalysis a(empty.string(), scene.string(), invalidCharacters);
        a.join();
        found = a.abs_path_list().size();
    });
    // The line-mode analysis without and with the file references collected
    // and checked, then the collector alone over the scene's lines.
    std::size_t references = 0, missing = 0;
    const auto [line, refs] = inTurns(
        5,
        [&] {
            JobAnalysis a(empty.string(), scene.string(), invalidCharacters, true);
            a.join();
            foundByLines = a.abs_path_list().size();
        },
        [&] {
            JobAnalysis a(empty.string(), scene.string(), invalidCharacters, true, nullptr,
                          SceneReferenceKind::maya_ascii);
            a.join();
            references = a.reference_count();
            missing = a.missing_reference_list().size();
        });
    const double lineTime = line.wall;
    // The whole analysis of a job holding the tree, with and without them.
    const auto [whole, wholeRefs] = inTurns(
        3,
        [&] {
            JobAnalysis a(tree.string(), scene.string(), invalidCharacters, true);
            a.join();
        },
        [&] {
            JobAnalysis a(tree.string(), scene.string(), invalidCharacters, true, nullptr,
                          SceneReferenceKind::maya_ascii);
            a.join();
        });
    std::vector<std::string> collected;
    const double collectorTime = bestOf(3, [&] {
        std::ifstream in(scene, std::ios::binary);
        ByteLines lines([&in](char *buffer, std::size_t capacity) -> std::size_t {
            in.read(buffer, std::streamsize(capacity));
            return std::size_t(in.gcount());
        });
        SceneReferenceCollector collector(SceneReferenceKind::maya_ascii);
        std::string_view line;
        while (lines.next(line)) collector.line(line);
        collected = collector.references();
    });
    const double checkTime = bestOf(3, [&] { unresolved_references(collected, empty.string(), scene.string()); });
    const double readTime = bestOf(3, [&] {
        std::ifstream in(scene, std::ios::binary);
        ByteLines lines([&in](char *buffer, std::size_t capacity) -> std::size_t {
            in.read(buffer, std::streamsize(capacity));
            return std::size_t(in.gcount());
        });
        std::string_view line;
        std::size_t n = 0;
        while (lines.next(line)) n += line.size();
        if (n == 0) std::printf("empty scene\n");
    });

    std::printf("walk:   %zu files in %d folders: %.3f s, find %.3f s, ratio %.2f (target <= 1.5)\n", walked, Folders,
                walkTime, findTime, walkTime / findTime);
    std::printf("search: %.1f MB scene, chunk mode %.3f s (%zu paths), grep -c %.3f s, ratio %.2f (target <= 2)\n",
                double(sceneSize) / 1e6, chunkTime, found, grepTime, chunkTime / grepTime);
    std::printf("        line mode %.3f s (%zu paths), ratio %.2f\n", lineTime, foundByLines, lineTime / grepTime);
    std::printf(
        "refs:   line mode with references %.3f s (%zu references, %zu missing): %+.1f%% of the analysis, "
        "CPU %.3f s against %.3f s: %+.1f%% (target <= 10%%)\n",
        refs.wall, references, missing, percentMore(refs.wall, line.wall), refs.cpu, line.cpu,
        percentMore(refs.cpu, line.cpu));
    std::printf("        collector alone %.3f s over a bare line split of %.3f s: %.1f%% of the analysis\n",
                collectorTime, readTime, 100.0 * std::max(0.0, collectorTime - readTime) / lineTime);
    std::printf("        the whole analysis (walk and search) %.3f s, with references %.3f s: %+.1f%%, CPU %+.1f%%\n",
                whole.wall, wholeRefs.wall, percentMore(wholeRefs.wall, whole.wall),
                percentMore(wholeRefs.cpu, whole.cpu));
    std::printf("        checking the %zu references alone %.4f s: %.1f%% of the analysis\n", collected.size(),
                checkTime, 100.0 * checkTime / lineTime);
    std::fflush(stdout);
    const double extra = percentMore(refs.wall, line.wall);
    benchutil::figure("missing-asset collection on a 210 MB scene", fmt::format("{:+.1f}% of the line search", extra),
                      fmt::format("line search {:.2f} s", line.wall), "<= 10%", extra <= 10);

    std::error_code ec;
    fs::remove_all(base, ec);
    return walked == std::size_t(Folders) * FilesPerFolder && found == std::size_t(Quoted) &&
                   references == std::size_t(Quoted) && missing == 0
               ? 0
               : 1;
}
