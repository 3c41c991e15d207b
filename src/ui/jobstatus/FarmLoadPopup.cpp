#include "ui/jobstatus/FarmLoadPopup.h"

#include "core/FarmSettings.h"
#include "ui/kit/Kit.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QToolTip>
#include <QPainter>
#include <QPolygon>

#include <map>

namespace vantorell {

FarmLoadPopup::FarmLoadPopup(QWidget *parent, bool isCpu, TractorInterface &farm, const FarmSettings &farmSettings)
    : QDialog(parent), isCpu_(isCpu), farm_(farm), farmSettings_(farmSettings) {
    setWindowTitle(isCpu ? "Vantorell CPU Load" : "Vantorell GPU Load");
    // Tall enough for a label line per few power levels: a busy studio's jobs never overlap.
    setFixedSize(750, 420);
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
    // The flag is needed besides stopping the timer: an answer may still be on its way, and taking
    // it would arm the timer again.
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
    if (!stopped_) timer_.start(int(farmSettings_.getInt("FarmLoadRefreshInterval")));
}

bool FarmLoadPopup::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        // Every job at a level, named in full.
        const auto *help = static_cast<QHelpEvent *>(event);
        // Both vectors come from the last paintEvent() and share their indices; before the first
        // paint they are empty and nothing matches.
        for (size_t i = 0; i < labelRects_.size() && i < labels_.size(); ++i)
            if (labelRects_[i].contains(help->pos())) {
                QStringList all;
                for (const auto &n : labels_[i].names) all << QString::fromStdString(n);
                QToolTip::showText(help->globalPos(), all.join('\n'), this, labelRects_[i]);
                return true;
            }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QDialog::event(event);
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
    // The user's jobs above the axis, the others' below it.
    const int axis = 280;
    const int top = 40;  // under the title
    p.setPen(palette().windowText().color());
    p.drawText(QRect(0, 12, width(), 20), Qt::AlignCenter, "Your render jobs");
    p.drawText(QRect(0, axis + 100, width(), 20), Qt::AlignCenter, "Other render jobs");
    p.drawLine(60, axis, right, axis);
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
    p.setFont(small);
    for (int i = 0; i < count; ++i) {
        const int x = xOf(i);
        p.drawLine(x, axis, x, axis + 6);
        p.drawText(QRect(x - 20, axis + 10, 40, 20), Qt::AlignCenter,
                   QString::number((*levels)[size_t(i)].power, 'f', 1));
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
        p.drawPolygon(QPolygon({QPoint(x - 6, axis + 40), QPoint(x + 6, axis + 40), QPoint(x, axis + 34)}));
        p.setPen(palette().windowText().color());
        p.drawText(QRect(x - 14, axis + 44, 28, 15), Qt::AlignCenter, QString::number(n));
    }
    // The user's own jobs: a label per level, on lines that keep them apart.
    std::vector<std::string> names;
    std::vector<int> at;
    for (const auto &entry : running_) {
        const std::string name = entry.value("jobname", "");
        if (name.empty()) continue;
        names.push_back(name);
        at.push_back(std::clamp(entry.value("powerindex", 0), 0, count - 1));
    }
    const QFontMetrics metrics(font());
    const int lineHeight = metrics.height() + 1;
    // Between the title and the axis's marks.
    const int lines = std::max(1, (axis - 12 - top) / lineHeight);
    labels_ = farmLoadLabels(names, at, lines, width() - 8, xOf, [&](const std::string &t) {
        return metrics.horizontalAdvance(QString::fromStdString(t));
    });
    labelRects_.clear();
    for (const FarmLoadLabel &label : labels_) {
        const int x = xOf(label.level);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(210, 40, 30));
        p.drawPolygon(QPolygon({QPoint(x - 6, axis - 12), QPoint(x + 6, axis - 12), QPoint(x, axis - 6)}));
        const QRect box(label.left, axis - 14 - (label.line + 1) * lineHeight, label.maxWidth, lineHeight);
        p.setPen(palette().windowText().color());
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(QString::fromStdString(label.text), Qt::ElideRight, box.width()));
        labelRects_.push_back(box);
    }
}

}  // namespace vantorell
