/*
 * Darkens whatever lies beneath the widget by painting translucent black over it while mouse
 * events pass through; an intensity of 0 paints nothing.
 */
#include "ui/window/NightMode.h"

#include "common/Vantorell.h"

#include <QPainter>

#include <algorithm>

namespace vantorell {

NightMode::NightMode(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void NightMode::setIntensity(int intensity) {
    intensity_ = std::clamp(intensity, 0, 10);
    update();
}

// Each step adds 13 to the alpha, so 5 gives 65 and 10 gives 130 of 255.
QColor NightMode::veilColor(int intensity) { return QColor(0, 0, 0, std::clamp(intensity, 0, 10) * 13); }

void NightMode::paintEvent(QPaintEvent *) {
    underGuard([&] {
        if (!intensity_) return;
        QPainter painter(this);
        painter.fillRect(rect(), veilColor(intensity_));
    });
}

}  // namespace vantorell
