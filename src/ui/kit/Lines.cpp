/*
 * Draws separator lines as frameless QFrames whose whole area is the style sheet's background
 * colour. The thickness is fixed in one direction, while the length is left to the layout.
 */
#include "ui/kit/Lines.h"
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

// ------------------------------------------------------------------ lines

namespace {
// An empty colour means white: it yields "background-color: white; border: none;". Other text goes
// in as given, so it must be a colour that style sheets accept, such as "rgb(0, 151, 221)".
QString lineStyle(const QString &color) {
    return QStringLiteral("background-color: %1; border: none;").arg(color.isEmpty() ? QStringLiteral("white") : color);
}
}  // namespace

HorizontalLine::HorizontalLine(int lineWidth, const QString &color, QWidget *parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setFixedHeight(lineWidth);
    setStyleSheet(lineStyle(color));
}

VerticalLine::VerticalLine(int lineWidth, const QString &color, QWidget *parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    // The width is the thickness here, so the line stretches in height only.
    setFixedWidth(lineWidth);
    setStyleSheet(lineStyle(color));
}

}  // namespace vantorell
