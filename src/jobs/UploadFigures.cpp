/*
 * Turns upload reports into a speed, a remaining time and display texts. Reports collect in a
 * sliding queue of samples, and the speed, the time left and both texts are worked out afresh from
 * that queue and the latest totals.
 */
#include "jobs/UploadFigures.h"

#include <cmath>

namespace vantorell {

namespace {

constexpr double Window = 8.0;  // seconds the speed is measured over

struct Unit {
    double size;
    const char *name;
};

Unit unitFor(long long bytes) {
    if (bytes >= 1LL << 30) return {double(1LL << 30), "GB"};
    if (bytes >= 1LL << 20) return {double(1LL << 20), "MB"};
    return {1024.0, "KB"};
}

QString amount(long long bytes, const Unit &u) { return QString::number(double(bytes) / u.size, 'f', 1); }

}  // namespace

// Rounds to the nearest unit shown: 90 s gives (90 + 30) / 60 = "2 min", 3900 s gives "1 h 5 min".
// Negative input counts as 0.
QString shortDuration(double seconds) {
    const long long s = std::llround(std::max(0.0, seconds));
    if (s < 60) return QString("%1 s").arg(s);
    if (s < 3600) return QString("%1 min").arg((s + 30) / 60);
    const long long h = s / 3600, m = (s % 3600 + 30) / 60;
    return m ? QString("%1 h %2 min").arg(h).arg(m) : QString("%1 h").arg(h);
}

void UploadFigures::add(double seconds, long long done, long long total) {
    // A resumed or restarted upload starts the measure again.
    if (done < done_ || total != total_) samples_.clear();
    done_ = done;
    total_ = total;
    // At least two samples stay, however old, so a speed remains after a long pause. With reports
    // at 0, 5 and 10 s the limit is 2 s and the first one goes.
    samples_.emplace_back(seconds, done);
    while (samples_.size() > 2 && samples_.front().first < seconds - Window) samples_.pop_front();
}

double UploadFigures::bytesPerSecond() const {
    if (samples_.size() < 2) return 0;
    const double span = samples_.back().first - samples_.front().first;
    // Two reports close together would give a wild speed, so under a second counts as unknown.
    if (span < 1.0) return 0;
    return double(samples_.back().second - samples_.front().second) / span;
}

std::optional<double> UploadFigures::secondsLeft() const {
    const double speed = bytesPerSecond();
    if (speed <= 0 || total_ <= 0) return std::nullopt;
    return double(std::max(0LL, total_ - done_)) / speed;
}

QString UploadFigures::speedText() const {
    const double speed = bytesPerSecond();
    if (speed <= 0) return {};
    const Unit u = unitFor((long long)speed);
    return QString("%1 %2/s").arg(amount((long long)speed, u), u.name);
}

QString UploadFigures::text() const {
    // The total picks the unit for both amounts, so they compare directly: 512 KB of 2 MB reads
    // "0.5/2.0 MB".
    const Unit u = unitFor(total_);
    QString t = QString("%1/%2 %3").arg(amount(done_, u), amount(total_, u), u.name);
    if (const QString speed = speedText(); !speed.isEmpty()) t += " \u00b7 " + speed;
    if (const auto left = secondsLeft()) t += " \u00b7 " + shortDuration(*left);
    return t;
}

QString UploadFigures::longText() const {
    const Unit u = unitFor(total_);
    QString t = QString("Uploading: %1 %3 of %2 %3 sent").arg(amount(done_, u), amount(total_, u), u.name);
    if (const QString speed = speedText(); !speed.isEmpty()) t += ", " + speed;
    if (const auto left = secondsLeft()) t += ", about " + shortDuration(*left) + " left";
    return t;
}

}  // namespace vantorell
