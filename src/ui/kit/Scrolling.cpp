#include "ui/kit/Scrolling.h"
#include "ui/kit/Kit.h"

#include "core/FarmSettings.h"
#include "core/FileUtils.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Colors.h"
#include "ui/kit/Images.h"
#include "ui/kit/Scrolling.h"
#include "common/Vantorell.h"

#include <QAbstractSlider>
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QLayout>
#include <QLinearGradient>
#include <QPointer>
#include <QRadialGradient>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>

#include <cxxabi.h>

namespace vantorell {

// ------------------------------------------------------------------ table

TableWidget::TableWidget(const FarmSettings &farmSettings, QWidget *parent) : QTableWidget(parent) {
    init(farmSettings);
}
TableWidget::TableWidget(const FarmSettings &farmSettings, int rows, int columns, QWidget *parent)
    : QTableWidget(rows, columns, parent) {
    init(farmSettings);
}

void TableWidget::init(const FarmSettings &farmSettings) {
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    horizontalSmoothScroller = new SmoothSlider(horizontalScrollBar(), farmSettings);
    verticalSmoothScroller = new SmoothSlider(verticalScrollBar(), farmSettings);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setStyleSheet(
        "QTableWidget { background: transparent; gridline-color: rgb(127, 127, 127); }"
        "QHeaderView { background: transparent; }"
        "QHeaderView::section { color: white; font-weight: bold; background: transparent; "
        "border: none; border-bottom: 1px solid rgb(127, 127, 127); border-right: 1px solid rgb(127, 127, 127); }"
        "QHeaderView::section:last { border-right: none; }"
        "QTableCornerButton::section { background: transparent; border: none; "
        "border-bottom: 1px solid rgb(127, 127, 127); }" +
        scrollBarStyle("rgb(0, 102, 153)"));
    viewport()->setAutoFillBackground(false);
}

void TableWidget::contextMenuEvent(QContextMenuEvent *event) {
    underGuard([&] {
        if (onContextMenu)
            onContextMenu(event);
        else
            event->ignore();
    });
}

// ------------------------------------------------------------------ scroll area

VScrollArea::VScrollArea(const FarmSettings &farmSettings, int width, int height, QLayout *layoutToUse, QWidget *parent)
    : QScrollArea(parent) {
    smoothScroller = new SmoothSlider(verticalScrollBar(), farmSettings);
    setWidgetResizable(true);
    if (width) setFixedWidth(width);
    if (height) setFixedHeight(height);
    setFrameShape(QFrame::NoFrame);
    // An empty track beside a short list looks broken: the bar shows only when there is more to see.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet("QScrollArea { background: transparent; border: none; }" + scrollBarStyle("rgba(0, 102, 153, 170)"));
    viewport()->setAutoFillBackground(false);
    container = new QWidget;
    container->setObjectName("VScrollAreaContainer");
    container->setStyleSheet("#VScrollAreaContainer { background: transparent; }");
    layout = layoutToUse ? layoutToUse : new QVBoxLayout;
    container->setLayout(layout);
    setWidget(container);
}

// ------------------------------------------------------------------ smooth slider

SmoothSlider::SmoothSlider(QAbstractSlider *slider, const FarmSettings &farmSettings)
    : QObject(slider), slider_(slider), farmSettings_(farmSettings) {
    position = slider->value();
    destination = position;
    realPosition = position;
    timer.setInterval(int(farmSettings_.getInt("UpdateSmoothSlideInterval")));
    connect(&timer, &QTimer::timeout, this, [this] { underGuard([this] { update(); }); });
    connect(slider, &QAbstractSlider::actionTriggered, this,
            [this](int action) { underGuard([&] { onAction(action); }); });
}

void SmoothSlider::onAction(int) {
    // The action has moved the slider's position but not yet its value. When
    // no glide is under way, start from where the slider really is: something
    // else (a scroll to an item, a resized range) may have moved it meanwhile.
    if (!timer.isActive() && slider_->value() != position) {
        position = slider_->value();
        realPosition = position;
    }
    const int wanted = slider_->sliderPosition();
    if (wanted == position) return;
    destination = wanted;
    slider_->setSliderPosition(position);
    if (!timer.isActive()) {
        timer.setInterval(int(farmSettings_.getInt("UpdateSmoothSlideInterval")));
        timer.start();
        update();
    }
}

void SmoothSlider::update() {
    realPosition += (destination - realPosition) * farmSettings_.getDouble("SmoothSlideSpeed");
    if (std::abs(destination - realPosition) < 1.0) {
        realPosition = destination;
        position = destination;
        slider_->setValue(position);
        timer.stop();
        return;
    }
    const int whole = int(std::trunc(realPosition));
    if (whole != position) {
        position = whole;
        slider_->setValue(position);
    }
}

}  // namespace vantorell
