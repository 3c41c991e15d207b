#pragma once
// The agent's own figures of an upload it runs: bytes sent of the total, the
// speed over the last few seconds and the time left, as the job's row shows
// them. No widgets; the caller gives the time.
#include <QString>

#include <deque>
#include <optional>
#include <utility>

namespace vantorell {

class UploadFigures {
public:
    // A report of `done` bytes of `total` at `seconds` on a steady clock.
    void add(double seconds, long long done, long long total);
    // Bytes a second over the last few seconds; 0 until it can tell.
    double bytesPerSecond() const;
    std::optional<double> secondsLeft() const;
    float fraction() const { return total_ > 0 ? float(double(done_) / double(total_)) : 0.0f; }
    // "12.3/40.0 MB · 2.1 MB/s · 13 s", shorter while the speed is unknown.
    QString text() const;
    // The same in words, for the tooltip.
    QString longText() const;

private:
    // "2.1 MB/s", empty while the speed is unknown.
    QString speedText() const;

    std::deque<std::pair<double, long long>> samples_;
    long long done_ = 0, total_ = 0;
};

// "13 s", "4 min", "1 h 5 min".
QString shortDuration(double seconds);

}  // namespace vantorell
