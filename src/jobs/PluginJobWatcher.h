#pragma once
// Watches the settings folder for the job file a submission plug-in writes
// ("watchJob.json"), reads it into a PluginJob and announces it. One job at a
// time: after announcing one the watcher waits until `delete_file` says the
// agent is done with it. GUI thread only.
#include "jobs/PluginJob.h"

#include <QMetaType>
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <variant>

class QFileSystemWatcher;

namespace vantorell {

// What the watcher announces: a job, or the text of a refused watch file.
using PluginJobOrError = std::variant<PluginJob, std::string>;

class PluginJobWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr const char *WatchFileName = "watchJob.json";
    // A plug-in job is a few hundred bytes; anything this large is not one.
    static constexpr qint64 MaxWatchFileBytes = 1 << 20;

    explicit PluginJobWatcher(QObject *parent = nullptr);
    ~PluginJobWatcher() override;

    // Starts watching the settings folder and looks at once for a watch file
    // already there. A second call is a programming error (std::logic_error).
    void init();
    // Stops watching; nothing is announced afterwards.
    void disable();
    // Deletes the watch file (when there is one) and re-arms the watcher.
    void delete_file();

    // The watch file in the settings folder.
    std::string watch_file_path() const;
    // A job has been announced and the agent is not yet done with it.
    bool is_busy() const { return busy_; }
    bool is_watching() const { return watcher_ != nullptr; }

signals:
    void on_new_job(const vantorell::PluginJobOrError &job);

private:
    void check();
    void checkGuarded();
    // Refuses the watch file: deletes it and announces the text once.
    void refuse(const std::string &message);

    // Identity of a refused watch file that could not be deleted, so that
    // every later change of the folder does not report it again.
    struct Stuck {
        bool isDir = false;
        qint64 size = 0;
        qint64 modified = 0;
        bool operator==(const Stuck &o) const { return isDir == o.isDir && size == o.size && modified == o.modified; }
    };
    static Stuck identity(const std::string &path);

    std::unique_ptr<QFileSystemWatcher> watcher_;
    bool initialized_ = false;
    bool busy_ = false;
    std::optional<Stuck> stuck_;
};

// The agent's watcher.

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::PluginJobOrError)
