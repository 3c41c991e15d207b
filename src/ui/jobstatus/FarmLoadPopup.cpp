#include "ui/jobstatus/FarmLoadPopup.h"

#include "core/FarmSettings.h"
#include "ui/kit/Kit.h"

#include <QCloseEvent>
#include <QPainter>
#include <QPolygon>

#include <map>

namespace vantorell {

FarmLoadPopup::FarmLoadPopup(QWidget *parent, bool isCpu, TractorInterface &farm) : QDialog(parent), isCpu_(isCpu), farm_(farm) {
    setWindowTitle(isCpu ? "Vantorell CPU Load" : "Vantorell GPU Load");
    setFixedSize(750, 350);
    setWindowModality(Qt::ApplicationModal);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { underGuard([&] { ask(); }); });
    timer_.start(0);
}

FarmLoadPopup::~FarmLoadPopup() { stop(); }

void FarmLoadPopup::ask() {
    farm_.send(request::RunningPowers{}, this, [this](FarmResult<request::RunningPowers::Reply> answer) {
        if (!stopped_) take(answer);
    });
}

void FarmLoadPopup::stop() {
    stopped_ = true;
    timer_.stop();
}

void FarmLoadPopup::take(const FarmResult<request::RunningPowers::Reply> &answer) {
    if (answer) {
        const nlohmann::ordered_json &mine = isCpu_ ? answer->cpu : answer->gpu;
        // An empty answer keeps the last chart.
        if (mine.is_array() && !mine.empty()) running_ = mine;
    }
    update();
    if (!stopped_) timer_.start(int(farmSettings().getInt("FarmLoadRefreshInterval")));
}

void FarmLoadPopup::closeEvent(QCloseEvent *event) {
    stop();
    QDialog::closeEvent(event);
}

void FarmLoadPopup::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.setRenderHint(QPainter::Antialiasing);
    const auto levels = powerLevels();
    const int count = int(levels->size());
    const int right = width() - 60;
    auto xOf = [&](int i) { return count > 1 ? 60 + i * (right - 60) / (count - 1) : 60; };
    p.setPen(palette().windowText().color());
    p.drawText(QRect(0, 40, width(), 20), Qt::AlignCenter, "Your render jobs");
    p.drawText(QRect(0, 280, width(), 20), Qt::AlignCenter, "Other render jobs");
    p.drawLine(60, 160, right, 160);
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
    p.setFont(small);
    for (int i = 0; i < count; ++i) {
        const int x = xOf(i);
        p.drawLine(x, 160, x, 166);
        p.drawText(QRect(x - 20, 170, 40, 20), Qt::AlignCenter, QString::number((*levels)[size_t(i)].power, 'f', 1));
    }
    p.setFont(font());
    // Other customers' jobs, counted by power.
    std::map<double, int> others;
    for (const auto &entry : running_)
        if (entry.value("jobname", "").empty()) ++others[entry.value("power", 0.0)];
    for (const auto &[power, n] : others) {
        const int x = xOf(find_powerlevelindex_by_power(*levels, power));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 170, 60));
        p.drawPolygon(QPolygon({QPoint(x - 6, 200), QPoint(x + 6, 200), QPoint(x, 194)}));
        p.setPen(palette().windowText().color());
        p.drawText(QRect(x - 10, 204, 20, 15), Qt::AlignCenter, QString::number(n));
    }
    // The user's own jobs, named, stacked per level.
    std::vector<int> offset(size_t(std::max(count, 1)), 0);
    for (const auto &entry : running_) {
        const std::string name = entry.value("jobname", "");
        if (name.empty()) continue;
        const int i = std::clamp(entry.value("powerindex", 0), 0, count - 1);
        if (i % 2) {
            int o = offset[size_t(i)];
            if (i > 0) o = std::max(o, offset[size_t(i - 1)]);
            if (i + 1 < count) o = std::max(o, offset[size_t(i + 1)]);
            offset[size_t(i)] = o;
        }
        const int x = xOf(i);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(210, 40, 30));
        p.drawPolygon(QPolygon({QPoint(x - 6, 148), QPoint(x + 6, 148), QPoint(x, 154)}));
        p.setPen(palette().windowText().color());
        p.drawText(QRect(x - 6, 132 - offset[size_t(i)], 200, 15), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromStdString(name).left(7) + QChar(0x2026));
        offset[size_t(i)] += 15;
    }
}

}  // namespace vantorell
