#include "jobs/PluginJobWatcher.h"

#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/platform/Platform.h"

#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QFileSystemWatcher>

#include <stdexcept>

namespace vantorell {

namespace {

// Reads the watch file whole, refusing what is not a regular file of a
// plausible size. Absent when it cannot be read.
std::optional<QByteArray> readWatchFile(const std::string &path) {
    const QString qpath = QString::fromStdString(path);
    const QFileInfo info(qpath);
    // A pipe or device here would block or never end; a folder cannot be read.
    if (!info.isFile() || info.size() > PluginJobWatcher::MaxWatchFileBytes) return std::nullopt;
    QFile file(qpath);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.read(PluginJobWatcher::MaxWatchFileBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > PluginJobWatcher::MaxWatchFileBytes) return std::nullopt;
    return bytes;
}

}  // namespace

PluginJobWatcher::PluginJobWatcher(QObject *parent) : QObject(parent) {
    qRegisterMetaType<vantorell::PluginJobOrError>("vantorell::PluginJobOrError");
}

PluginJobWatcher::~PluginJobWatcher() = default;

std::string PluginJobWatcher::watch_file_path() const {
    return platform::current().joinPath(folders().ini, WatchFileName);
}

void PluginJobWatcher::init() {
    if (initialized_) throw std::logic_error("The plug-in job watcher is already started");
    initialized_ = true;
    watcher_ = std::make_unique<QFileSystemWatcher>();
    const QString folder = QString::fromStdString(folders().ini);
    if (!watcher_->addPath(folder)) logf("Unable to watch the new job directory \"{}\"", folders().ini);
    connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, [this] { checkGuarded(); });
    checkGuarded();
}

void PluginJobWatcher::disable() {
    if (!watcher_) return;
    watcher_->disconnect(this);
    watcher_.reset();
}

void PluginJobWatcher::delete_file() {
    const std::string path = watch_file_path();
    platform::Platform &p = platform::current();
    if (p.exists(path) && !p.removeFile(path)) logf("Unable to delete file at \"{}\"", path);
    busy_ = false;
}

void PluginJobWatcher::checkGuarded() {
    // A failure is logged by the guard and goes no further: a watcher that
    // threw out of the event loop would take the agent down with it.
    try {
        guarded([this] { check(); });
    } catch (...) {
    }
}

void PluginJobWatcher::check() {
    // Stopped, or not yet done with the job announced last.
    if (!watcher_ || busy_) return;
    const std::string path = watch_file_path();
    platform::Platform &p = platform::current();
    if (!p.exists(path)) return;

    if (stuck_ && *stuck_ == identity(path)) return;
    stuck_.reset();

    attr_utils::Json object;
    const std::optional<QByteArray> bytes = readWatchFile(path);
    try {
        if (!bytes) throw std::runtime_error("unreadable");
        object = attr_utils::Json::parse(bytes->constData(), bytes->constData() + bytes->size());
    } catch (const std::exception &) {
        refuse("Could not load the watch file from a plugin");
        return;
    }

    PluginJob job;
    try {
        if (!object.is_object()) throw attr_utils::AttrError("The watch file does not hold a JSON object");
        job = PluginJob::from_dict(object);
    } catch (const std::exception &) {
        logException(std::current_exception());
        refuse("Could not process the watch file from a plugin (see logs for details)");
        return;
    }

    logf("Loaded watch job {}", job.toString());
    busy_ = true;
    emit on_new_job(PluginJobOrError(job));
}

PluginJobWatcher::Stuck PluginJobWatcher::identity(const std::string &path) {
    const QFileInfo info(QString::fromStdString(path));
    return Stuck{info.isDir(), info.size(), info.lastModified().toMSecsSinceEpoch()};
}

void PluginJobWatcher::refuse(const std::string &message) {
    const std::string path = watch_file_path();
    delete_file();
    if (platform::current().exists(path)) stuck_ = identity(path);
    emit on_new_job(PluginJobOrError(message));
}

}  // namespace vantorell
