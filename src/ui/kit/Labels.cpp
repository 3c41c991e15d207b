/*
 * Styles white labels and paints the elided form of Label. With isElided off, painting is left to
 * QLabel; with it on, the text is shortened and drawn here instead. text() keeps the full string,
 * and the cut is made again at each paint, so it follows the label's width.
 */
#include "ui/kit/Labels.h"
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

#include "core/FarmSettings.h"
#include <cxxabi.h>

namespace vantorell {

// ------------------------------------------------------------------ labels

Label::Label(QWidget *parent, Qt::WindowFlags f) : QLabel(parent, f) { init(); }
Label::Label(const QString &text, QWidget *parent, Qt::WindowFlags f) : QLabel(text, parent, f) { init(); }

void Label::init() {
    // The tooltip takes the label's style sheet: without its own rule it
    // would be white on the pale tooltip background.
    setStyleSheet("QLabel { color: white; } QToolTip { color: black; background-color: #ffffe1; "
                  "border: 1px solid #767676; }");
}

void Label::paintEvent(QPaintEvent *event) {
    underGuard([&] {
        // isElided and elide_mode are plain fields, so setting them on a visible label shows only
        // at the next paint; call update() to force one.
        if (!isElided) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setFont(font());
        // Only the painted string is shortened. QLabel's size hints still measure the full text,
        // so a layout needs a size policy or minimum width that lets the label shrink.
        const QString shown = fontMetrics().elidedText(text(), elide_mode, area.width());
        style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
    });
}

BoldLabel::BoldLabel(QWidget *parent, Qt::WindowFlags f) : QLabel(parent, f) {
    setStyleSheet("color: white; font-weight: bold;");
}
BoldLabel::BoldLabel(const QString &text, QWidget *parent, Qt::WindowFlags f) : QLabel(text, parent, f) {
    setStyleSheet("color: white; font-weight: bold;");
}

}  // namespace vantorell
