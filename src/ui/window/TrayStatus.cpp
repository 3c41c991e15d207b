/*
 * Keeps the open uploads in a map by job name, with the online and paused flags, and words them
 * for tooltip and menu; lines come sorted by name.
 */
#include "ui/window/TrayStatus.h"

#include <algorithm>

namespace vantorell {

void TrayStatus::uploadMoved(const std::string &job, long long done, long long total, bool open) {
    if (!open) {
        uploads_.erase(job);
        return;
    }
    uploads_[job] = {done, total};
}

QStringList TrayStatus::uploadLines() const {
    QStringList lines;
    for (const auto &[job, u] : uploads_) {
        // A total of 0 gives 0 instead of a division; 420 of 1000 gives 42, and 1200 of 1000 stays
        // at 100.
        const int percent = u.total > 0 ? int(std::clamp(u.done * 100 / u.total, 0LL, 100LL)) : 0;
        lines << QString(paused_ ? "Upload of %1 paused at %2%" : "Uploading %1: %2%")
                     .arg(QString::fromStdString(job))
                     .arg(percent);
    }
    return lines;
}

QString TrayStatus::tooltip() const {
    QStringList lines{online_ ? "Vantorell Agent Online" : "Vantorell Agent Offline"};
    lines << uploadLines();
    if (paused_ && uploads_.empty()) lines << "Uploads paused";
    return lines.join('\n');
}

}  // namespace vantorell
