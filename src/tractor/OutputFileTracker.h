#pragma once
// Remembers every file the farm delivered, so that the next submission from a
// job folder does not upload rendered output as scene data. The list survives
// restarts in "outputFileTracker.txt" in the settings folder and is cleaned of
// files that no longer exist once a day.
#include "jobs/DeliveredOutput.h"
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vantorell {

// How tracked paths compare: exactly on macOS (and Linux); on Windows
// without regard to letter case and with either separator.
struct TrackedPathHash {
    bool windows = false;
    std::size_t operator()(const std::string &path) const;
};
struct TrackedPathEqual {
    bool windows = false;
    bool operator()(const std::string &a, const std::string &b) const;
};
using TrackedPathSet = std::unordered_set<std::string, TrackedPathHash, TrackedPathEqual>;

// The path a text names, tidied the way a path object would be (repeated
// separators, "." components and a trailing separator dropped). Absent for
// text that cannot be a path: empty, holding a NUL, or not UTF-8.
std::optional<std::string> tracked_path(const std::string &text, bool windows = false);

class OutputFileTracker : public QObject, public DeliveredOutput {
    Q_OBJECT

public:
    static constexpr long long DefaultMaintenanceInterval = 86400000;  // ms, one day
    static constexpr const char *StorageFileName = "outputFileTracker.txt";

    explicit OutputFileTracker(QObject *parent = nullptr);
    ~OutputFileTracker() override;

    // Starts the tracker (once per process, on the GUI thread). The caller
    // passes the settings folder, the farm setting
    // "OutputFileTrackerMaintenanceInterval" and whether Windows path rules
    // apply (`platform::current().isPc()`).
    void init(const std::string &settingsFolder, long long maintenanceIntervalMs = DefaultMaintenanceInterval,
              bool windowsPaths = false);
    // At shutdown: stops the timer, ends the background threads and
    // disconnects every signal. Results that arrive later are ignored.
    void disable();

    // Membership test: true when the path is a tracked delivered file. Safe
    // from any thread, without a lock: the set is only ever replaced whole.
    bool in(const std::string &path) const override;

    // The current set (never changed in place); null before `init`.
    std::shared_ptr<const TrackedPathSet> paths() const;
    const std::string &storagePath() const { return storage_; }

    // Connects a signal carrying delivered file paths (the tractor's
    // `on_delivered_output`) to `add_delivered_output`; `disable` undoes it.
    template <typename Sender, typename Signal>
    void connect_delivered_output(const Sender *sender, Signal signal) {
        connections_.push_back(connect(sender, signal, this, &OutputFileTracker::add_delivered_output));
    }

    // The same for a signal carrying the paths as standard strings, as the
    // tractor's `on_delivered_output` does (`connect_delivered_output_to_tracker`).
    template <typename Sender, typename Signal>
    void connect_delivered_paths(const Sender *sender, Signal signal) {
        connections_.push_back(connect(sender, signal, this, &OutputFileTracker::add_delivered_paths));
    }
    void add_delivered_paths(const std::vector<std::string> &paths);

public slots:
    // Tracks newly delivered files.
    void add_delivered_output(const QStringList &paths);
    // Forgets tracked files that are gone, checking them on a background
    // thread. Does nothing while an earlier cleaning is still running.
    void clean();

signals:
    // After the stored list was loaded and merged (GUI thread).
    void on_loaded();
    // After a cleaning came back, with the number of paths forgotten.
    void on_cleaned(int forgotten);

private:
    void startLoading();
    void loaded();
    void cleaned();
    void appendToStorage(const std::vector<std::string> &fresh);
    void rewriteStorage(const TrackedPathSet &set);
    void stopThreads();
    void publish(std::shared_ptr<const TrackedPathSet> set);

    std::shared_ptr<const TrackedPathSet> paths_;  // read with std::atomic_load
    bool windows_ = false;
    bool initialised_ = false;
    bool disabled_ = false;
    bool cleaning_ = false;
    // Paths delivered while a cleaning runs: its verdict on them is stale.
    TrackedPathSet deliveredDuringCleaning_;
    std::string storage_;
    QTimer timer_;
    std::atomic<bool> stop_{false};
    std::thread loader_;
    std::thread cleaner_;
    // Results of the background threads, handed over under the lock (the
    // queued call only says that they are there).
    std::mutex resultsMutex_;
    std::shared_ptr<TrackedPathSet> loadedResult_;
    std::vector<std::string> cleanedResult_;
    std::vector<QMetaObject::Connection> connections_;
};

}  // namespace vantorell
