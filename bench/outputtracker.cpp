// Figures for the output file tracker: loading a long stored list (with its
// pauses for other threads) and membership tests on another thread while the
// set is being replaced.
#include "common/Vantorell.h"
#include "tractor/OutputFileTracker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace vantorell;
using Clock = std::chrono::steady_clock;

// Writes a list of paths to the tracker's storage file and times init until on_loaded ends the
// event loop. A second tracker, started in an empty folder, gets the same paths in one call and
// then takes twenty small deliveries while a reader thread keeps testing two paths. Besides that
// tracker, the reader shares two atomics with main: done stops it, and lookups brings back its
// total.
static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    setLogDir(tmp.path().toStdString());
    const std::string settings = tmp.path().toStdString();
    const int count = argc > 1 ? std::atoi(argv[1]) : 500000;

    {
        // The enclosing block closes the stream, so the whole list is written out before init is
        // called.
        std::ofstream out(settings + "/" + OutputFileTracker::StorageFileName, std::ios::binary);
        // Each job folder holds 1000 frames: i = 1234 gives job1/render/frame_1234.exr. The
        // newline goes before every path but the first, so none ends the file.
        for (int i = 0; i < count; ++i)
            out << (i ? "\n" : "") << "/farm/output/job" << i / 1000 << "/render/frame_" << i << ".exr";
    }

    OutputFileTracker tracker;
    QEventLoop loop;
    QObject::connect(&tracker, &OutputFileTracker::on_loaded, &loop, &QEventLoop::quit);
    const auto start = Clock::now();
    tracker.init(settings);
    loop.exec();
    const auto loaded = Clock::now() - start;
    std::printf("load %d paths: %.1f ms (%.0f paths/s, work slices of 50 ms with 10 ms pauses)\n", count, ms(loaded),
                count / (ms(loaded) / 1000.0));
    tracker.disable();  // ends the cleaning that follows loading

    // A fresh tracker holding the same paths, delivered in one go.
    QTemporaryDir tmp2;
    OutputFileTracker grown;
    grown.init(tmp2.path().toStdString());
    QStringList all;
    for (int i = 0; i < count; ++i) all << QString("/farm/output/job%1/render/frame_%2.exr").arg(i / 1000).arg(i);
    const auto bulkStart = Clock::now();
    grown.add_delivered_output(all);
    std::printf("one delivery of %d paths: %.1f ms\n", count, ms(Clock::now() - bulkStart));

    std::atomic<bool> done{false};
    std::atomic<long> lookups{0};
    std::thread reader([&] {
        // Counts in a local and stores it once at the end, so the loop does not pay for an atomic
        // write per pass.
        long n = 0;
        while (!done) {
            // One hit and one miss per pass, hence the step of 2. The hit needs a count of at
            // least 1235.
            grown.in("/farm/output/job1/render/frame_1234.exr");
            grown.in("/farm/output/job1/render/not_there.exr");
            n += 2;
        }
        lookups = n;
    });
    const int batches = 20;
    const auto addStart = Clock::now();
    for (int b = 0; b < batches; ++b) {
        QStringList batch;
        // No name comes twice: b = 3, k = 7 gives b3_7.exr, so every delivery brings ten new
        // paths.
        for (int k = 0; k < 10; ++k) batch << QString("/farm/output/new/b%1_%2.exr").arg(b).arg(k);
        grown.add_delivered_output(batch);
    }
    // Read before the reader is told to stop, so waiting for it to finish is not counted.
    const auto added = Clock::now() - addStart;
    done = true;
    reader.join();
    std::printf("%d deliveries of 10 files into a set of %d: %.2f ms each\n", batches, count, ms(added) / batches);
    std::printf("membership tests on another thread meanwhile: %ld (%.0f per ms)\n", lookups.load(),
                lookups.load() / ms(added));
    grown.disable();
    return 0;
}
