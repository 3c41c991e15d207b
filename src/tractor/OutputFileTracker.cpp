/*
 * Keeps the set of delivered file paths in memory and mirrors it in a text file with one path per
 * line. A published set is never modified: each change copies the current set, alters the copy and
 * swaps the pointer atomically, so lookups need no lock. Loading the file and checking which paths
 * still exist run on worker threads, which leave their result under a mutex and queue a call; the
 * tracker's own thread then joins the worker, merges the result and publishes it. init must come
 * first, and disable ends all tracking for good.
 */
#include "tractor/OutputFileTracker.h"
#include "common/Text.h"

#include "common/Error.h"
#include "common/Vantorell.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vantorell {

namespace {

// Thrown by readStorage and caught in the loader thread, which logs it.
class TrackerStorageError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "TrackerStorageError"; }
};

// Comparison form for Windows paths: "C:\Out\A.png" and "c:/out/a.png" both become "c:/out/a.png".
// It is used for hashing and equality only; the set keeps the path as it was delivered.
std::string windowsKey(const std::string &path) {
    QString text = QString::fromUtf8(path.data(), int(path.size())).toCaseFolded();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text.toStdString();
}

void logStorageLineFailure(const std::string &line) {
    logf("Could not create a file path out of output tracker storage line:{}", line);
}

// Reads the storage file into `into`, pausing now and then so a long list
// does not starve the other threads.
void readStorage(const std::string &path, TrackedPathSet &into, bool windows, const std::atomic<bool> &stop) {
    using namespace std::chrono;
    // After 50 ms of work the reader sleeps for 10 ms, so it is busy for at most about five sixths
    // of the time.
    constexpr auto WorkSlice = milliseconds(50);
    constexpr auto Pause = milliseconds(10);

    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw TrackerStorageError("\"" + path + "\" is not a file");
    // Binary mode matches the writers, which put out bare line feeds without translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TrackerStorageError("Cannot open \"" + path + "\"");
    std::string line;
    auto sliceStart = steady_clock::now();
    while (std::getline(in, line)) {
        // Leaves a partial set behind, which does no harm because stop_ is set only when the
        // tracker is ending.
        if (stop.load(std::memory_order_relaxed)) return;
        if (std::optional<std::string> p = tracked_path(line, windows))
            into.insert(std::move(*p));
        else
            logStorageLineFailure(line);
        if (steady_clock::now() - sliceStart >= WorkSlice) {
            std::this_thread::sleep_for(Pause);
            sliceStart = steady_clock::now();
        }
    }
    // The loop also ends at a normal end of file; only bad() tells a real read error. The paths
    // read so far are already in the caller's set.
    if (in.bad()) throw TrackerStorageError("Cannot read \"" + path + "\"");
}

// Lines are separated by line feeds, so a path holding one cannot be stored.
bool storable(const std::string &path) { return path.find('\n') == std::string::npos; }

void logUnstorable(const std::string &path) {
    logf("Output file path holds a line feed and is tracked for this run only: \"{}\"", path);
}

}  // namespace

// Paths that compare equal must hash alike, so this and TrackedPathEqual have to use the same key
// and carry the same windows flag.
std::size_t TrackedPathHash::operator()(const std::string &path) const {
    return std::hash<std::string>()(windows ? windowsKey(path) : path);
}

bool TrackedPathEqual::operator()(const std::string &a, const std::string &b) const {
    return windows ? windowsKey(a) == windowsKey(b) : a == b;
}

// Rebuilds the path component by component: "/out//./a/" becomes "/out/a", and on Windows
// "c:/out/a" becomes "c:\out\a". ".." is kept, and the file system is not consulted.
std::optional<std::string> tracked_path(const std::string &text, bool windows) {
    if (text.empty() || text.find('\0') != std::string::npos || !isValidUtf8(text)) return std::nullopt;
    auto isSep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    const char sep = windows ? '\\' : '/';

    std::string out;
    std::size_t i = 0;
    while (i < text.size() && isSep(text[i])) ++i;
    if (i > 0) out += sep;
    // Only exactly two leading separators are kept as a pair; three or more collapse to one.
    if (windows && i == 2) out += sep;  // keeps the UNC "\\server" form
    const std::size_t rootLength = out.size();
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !isSep(text[end])) ++end;
        const std::string_view part(text.data() + i, end - i);
        if (!part.empty() && part != ".") {
            // Comparing with rootLength avoids a second separator after the root: "/" plus "out"
            // gives "/out", and a relative path gets no leading one.
            if (out.size() > rootLength) out += sep;
            out.append(part);
        }
        i = end + 1;
    }
    if (out.empty()) return std::nullopt;  // "." or "./": no file
    return out;
}

OutputFileTracker::OutputFileTracker(QObject *parent) : QObject(parent), timer_(this) {
    timer_.setSingleShot(false);
    connect(&timer_, &QTimer::timeout, this, &OutputFileTracker::clean);
}

// The workers use members of this object, and destroying a joinable std::thread ends the process,
// so both must be joined first.
OutputFileTracker::~OutputFileTracker() { stopThreads(); }

// The flag is set before joining so that a worker quits at its next line or path. It is not reset
// afterwards.
void OutputFileTracker::stopThreads() {
    stop_ = true;
    if (loader_.joinable()) loader_.join();
    if (cleaner_.joinable()) cleaner_.join();
}

// Readers that still hold the previous set keep it alive until they release it.
void OutputFileTracker::publish(std::shared_ptr<const TrackedPathSet> set) {
    std::atomic_store(&paths_, std::move(set));
}

std::shared_ptr<const TrackedPathSet> OutputFileTracker::paths() const { return std::atomic_load(&paths_); }

void OutputFileTracker::init(const std::string &settingsFolder, long long maintenanceIntervalMs, bool windowsPaths) {
    if (initialised_) return;
    initialised_ = true;
    windows_ = windowsPaths;
    storage_ = (fs::path(settingsFolder) / StorageFileName).string();
    // The default-constructed set compares paths exactly, so it is rebuilt with the chosen rules;
    // clear() later keeps them.
    deliveredDuringCleaning_ = TrackedPathSet(0, TrackedPathHash{windows_}, TrackedPathEqual{windows_});

    // A zero or negative interval would make the timer fire without pause.
    if (maintenanceIntervalMs <= 0) maintenanceIntervalMs = DefaultMaintenanceInterval;
    // QTimer takes an int, so longer intervals are capped at INT_MAX ms, about 24.8 days.
    timer_.setInterval(int(std::min<long long>(maintenanceIntervalMs, INT_MAX)));

    // Publishing an empty set right away lets lookups and deliveries work while the stored list is
    // still loading.
    publish(std::make_shared<const TrackedPathSet>(0, TrackedPathHash{windows_}, TrackedPathEqual{windows_}));

    std::error_code ec;
    // Without a stored list there is nothing to load or clean yet; otherwise loaded() starts the
    // timer.
    if (!fs::exists(storage_, ec))
        timer_.start();
    else
        startLoading();
}

// A loaded() or cleaned() call may already be queued when the threads are joined; disabled_ makes
// it drop its result. Joining can block until a worker next looks at stop_.
void OutputFileTracker::disable() {
    disabled_ = true;
    timer_.stop();
    stopThreads();
    for (const auto &c : connections_) disconnect(c);
    connections_.clear();
    disconnect(this, nullptr, nullptr, nullptr);
}

// Works on one snapshot throughout and takes the path rules from that set, not from windows_, so
// no unguarded member is read from another thread. False before init.
bool OutputFileTracker::in(const std::string &path) const {
    const std::shared_ptr<const TrackedPathSet> set = std::atomic_load(&paths_);
    if (!set || set->empty()) return false;
    const std::optional<std::string> p = tracked_path(path, set->hash_function().windows);
    return p && set->count(*p) > 0;
}

void OutputFileTracker::startLoading() {
    const bool windows = windows_;
    // The path and the flag are captured by value, so the thread does not read those members while
    // it runs.
    loader_ = std::thread([this, path = storage_, windows] {
        auto stored = std::make_shared<TrackedPathSet>(0, TrackedPathHash{windows}, TrackedPathEqual{windows});
        try {
            readStorage(path, *stored, windows, stop_);
        } catch (...) {
            // Nothing may escape a thread function, or the process would terminate.
            log("Error loading output file paths from tracker storage");
            logException(std::current_exception());
        }
        // What was read goes to the GUI thread whatever happened.
        {
            std::lock_guard<std::mutex> lock(resultsMutex_);
            loadedResult_ = std::move(stored);
        }
        QMetaObject::invokeMethod(this, &OutputFileTracker::loaded, Qt::QueuedConnection);
    });
}

void OutputFileTracker::loaded() {
    if (loader_.joinable()) loader_.join();  // its last act was to post this
    std::shared_ptr<TrackedPathSet> stored;
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        stored = std::move(loadedResult_);
    }
    if (disabled_ || !stored) return;
    // Files delivered while loading are kept alongside the stored ones.
    const std::shared_ptr<const TrackedPathSet> current = paths();
    // insert keeps an entry that is already there, so on Windows the stored spelling wins over a
    // delivered one that differs only in case.
    stored->insert(current->begin(), current->end());
    publish(std::move(stored));
    timer_.start();
    // Cleans at once instead of waiting a whole interval. Its result arrives by a queued call, so
    // on_loaded is emitted before on_cleaned.
    clean();
    emit on_loaded();
}

void OutputFileTracker::add_delivered_paths(const std::vector<std::string> &paths) {
    QStringList delivered;
    for (const std::string &p : paths) delivered << QString::fromStdString(p);
    add_delivered_output(delivered);
}

// Ignores everything before init and after disable. The set is copied only if at least one path is
// new, since copying a long list is costly.
void OutputFileTracker::add_delivered_output(const QStringList &delivered) {
    if (!initialised_ || disabled_) return;
    const std::shared_ptr<const TrackedPathSet> current = paths();
    std::vector<std::string> candidates;
    for (const QString &text : delivered) {
        std::optional<std::string> p = tracked_path(text.toStdString(), windows_);
        if (!p) continue;
        // Noted even when the path is already tracked, because the running check may have found it
        // missing just before it was delivered again.
        if (cleaning_) deliveredDuringCleaning_.insert(*p);
        if (!current->count(*p)) candidates.push_back(std::move(*p));
    }
    if (candidates.empty()) return;

    auto next = std::make_shared<TrackedPathSet>(*current);
    std::vector<std::string> fresh;
    // A path repeated within one delivery passes the first test twice; the result of insert keeps
    // it from being stored twice.
    for (auto &p : candidates)
        if (next->insert(p).second) fresh.push_back(std::move(p));
    // Published before the file is written, so a failed append still leaves the paths tracked for
    // this run.
    publish(std::move(next));
    appendToStorage(fresh);
}

void OutputFileTracker::appendToStorage(const std::vector<std::string> &fresh) {
    QFile file(QString::fromStdString(storage_));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        log("Failed to append output file paths to storage");
        return;
    }
    bool empty = file.size() == 0;
    std::string text;
    for (const std::string &p : fresh) {
        if (!storable(p)) {
            logUnstorable(p);
            continue;
        }
        // The line feed goes before a path, not after it: a and b in an empty file give "a\nb",
        // and adding c later appends "\nc".
        if (!empty) text += '\n';
        text += p;
        empty = false;
    }
    if (text.empty()) return;
    // flush pushes Qt's buffer out, so a write error shows up here and not unnoticed on closing.
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush())
        log("Failed to append output file paths to storage");
}

void OutputFileTracker::clean() {
    if (!initialised_ || disabled_ || cleaning_) return;
    // Stays set until cleaned() runs, so timer ticks in between do nothing.
    cleaning_ = true;
    deliveredDuringCleaning_.clear();
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (cleaner_.joinable()) cleaner_.join();
    // The set is immutable once published, so sharing it is as good as a copy.
    cleaner_ = std::thread([this, snapshot = paths()] {
        std::vector<std::string> gone;
        for (const std::string &p : *snapshot) {
            if (stop_.load(std::memory_order_relaxed)) return;
            std::error_code ec;
            const fs::file_status st = fs::status(fs::path(p), ec);
            // A directory, a missing file or a path whose status cannot be read counts as gone.
            // Links are followed, so a link to a regular file stays.
            if (ec || !fs::is_regular_file(st)) gone.push_back(p);
        }
        {
            std::lock_guard<std::mutex> lock(resultsMutex_);
            cleanedResult_ = std::move(gone);
        }
        QMetaObject::invokeMethod(this, &OutputFileTracker::cleaned, Qt::QueuedConnection);
    });
}

void OutputFileTracker::cleaned() {
    if (cleaner_.joinable()) cleaner_.join();
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        gone.swap(cleanedResult_);
    }
    cleaning_ = false;
    if (disabled_) return;
    // A file delivered again while it was being checked may exist by now.
    if (!deliveredDuringCleaning_.empty()) {
        gone.erase(std::remove_if(gone.begin(), gone.end(),
                                  [this](const std::string &p) { return deliveredDuringCleaning_.count(p) > 0; }),
                   gone.end());
        deliveredDuringCleaning_.clear();
    }
    // With nothing to forget, the copy and the rewrite are skipped, but listeners still get their
    // signal.
    if (gone.empty()) {
        emit on_cleaned(0);
        return;
    }
    // Starts from the current set, not the snapshot that was checked, so paths added during the
    // cleaning survive.
    auto next = std::make_shared<TrackedPathSet>(*paths());
    int forgotten = 0;
    // erase returns 0 or 1, so the total counts only paths that were really removed.
    for (const std::string &p : gone) forgotten += int(next->erase(p));
    publish(next);
    rewriteStorage(*next);
    emit on_cleaned(forgotten);
}

// Writes the paths with line feeds between them and none at the end, as appendToStorage expects.
// An empty set leaves an empty file. The first failed write ends the loop, and commit is then not
// called.
void OutputFileTracker::rewriteStorage(const TrackedPathSet &set) {
    // Written beside and renamed over: a failed rewrite leaves the old list.
    QSaveFile file(QString::fromStdString(storage_));
    bool ok = file.open(QIODevice::WriteOnly);
    bool first = true;
    for (auto it = set.begin(); ok && it != set.end(); ++it) {
        if (!storable(*it)) continue;
        ok = (first || file.putChar('\n')) && file.write(it->data(), qint64(it->size())) == qint64(it->size());
        first = false;
    }
    if (!ok || !file.commit()) log("Failed to overwrite output file paths on storage");
}

}  // namespace vantorell
