#pragma once
// What the tray icon says: online or not and the uploads under way, in its
// tooltip and as lines of its menu. No widgets.
#include <QString>
#include <QStringList>

#include <map>
#include <string>

namespace vantorell {

class TrayStatus {
public:
    void setOnline(bool online) { online_ = online; }
    void setPaused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_; }
    // An upload moved on; a closed one leaves the list.
    void uploadMoved(const std::string &job, long long done, long long total, bool open);

    // "Vantorell Agent Online", then a line per upload ("Uploading job12: 42%").
    QString tooltip() const;
    // The uploads as menu lines, in job order; empty when none runs.
    QStringList uploadLines() const;
    // The menu entry that pauses or resumes them.
    QString pauseText() const { return paused_ ? "Resume uploads" : "Pause uploads"; }

private:
    struct Upload {
        long long done = 0, total = 0;
    };
    bool online_ = false;
    bool paused_ = false;
    std::map<std::string, Upload> uploads_;
};

}  // namespace vantorell
