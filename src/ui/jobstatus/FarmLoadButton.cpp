/*
 * Draws the farm's load as a coloured bar with its percentage, and on a click emits popupWanted
 * with the CPU or GPU kind fixed at construction. setLoad stores the value and schedules a
 * repaint, from which paintEvent draws.
 */
#include "ui/jobstatus/FarmLoadButton.h"

#include "ui/kit/Kit.h"

#include <QLinearGradient>
#include <QPainter>

#include <fmt/format.h>

namespace vantorell {

FarmLoadButton::FarmLoadButton(QWidget *parent, bool isCpu) : QPushButton(parent), isCpu_(isCpu) {
    setFixedSize(108, 33);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(isCpu ? "Farm CPU Load" : "Farm GPU Load");
    connect(this, &QPushButton::clicked, this, [this] { underGuard([&] { emit popupWanted(isCpu_); }); });
}

void FarmLoadButton::setLoad(int load) {
    // Values outside the range are cut, so 130 becomes 100. The bar is 100 pixels wide, which lets
    // paintEvent use the load directly as a width.
    load_ = std::clamp(load, 0, 100);
    setAccessibleDescription(QString("%1% busy").arg(load_));
    update();
}

void FarmLoadButton::setRunning(double low, double high) {
    // A zero at either end counts as no range and clears the tooltip, so an old range does not
    // linger.
    if (low != 0 && high != 0)
        setToolTip(QString::fromStdString(fmt::format(
            "The farm is currently running jobs in the power range {:.1f} to {:.1f}: click for more info...", low,
            high)));
    else
        setToolTip({});
}

void FarmLoadButton::paintEvent(QPaintEvent *event) {
    QPushButton::paintEvent(event);
    QPainter p(this);
    const QRect bar(4, 4, 100, 25);
    // The empty bar, then the filled part clipped at the load.
    QLinearGradient empty(bar.topLeft(), bar.bottomLeft());
    empty.setColorAt(0, QColor(40, 40, 40));
    empty.setColorAt(1, QColor(70, 70, 70));
    p.fillRect(bar, empty);
    if (load_ > 0) {
        QLinearGradient full(bar.topLeft(), bar.topRight());
        full.setColorAt(0, QColor(40, 190, 70));
        full.setColorAt(0.6, QColor(230, 200, 40));
        full.setColorAt(1, QColor(220, 50, 30));
        // The gradient spans the whole bar and only the clip follows the load, so each position
        // keeps its colour: at 30 the bar ends before the yellow at 60.
        p.setClipRect(QRect(bar.left(), bar.top(), load_, bar.height()));
        p.fillRect(bar, full);
        p.setClipping(false);
    }
    p.setPen(QColor(0, 0, 0, 120));
    // drawRect's outline extends one pixel beyond the given width and height, hence the reduction.
    p.drawRect(bar.adjusted(0, 0, -1, -1));
    // The number on the bar, shadowed so it reads over every colour of it.
    const QString text = QString("%1%").arg(load_);
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(QColor(0, 0, 0, 200));
    p.drawText(bar.translated(1, 1), Qt::AlignCenter, text);
    p.setPen(Qt::white);
    p.drawText(bar, Qt::AlignCenter, text);
}

}  // namespace vantorell
