/*
 * Paints translucent boxes with soft edges, and pictures that cover a widget. A box is a flat fill
 * plus edge strips and corner squares, each radius deep and lying just outside the given
 * rectangle. The pieces meet without overlapping, because translucent colour painted twice would
 * show as a darker seam. The burnIn methods choose which pieces to draw; radius and the two
 * colours are read at each call, so they must be set beforehand. fillBgRect does the geometry for
 * both fillBg overloads.
 */
#include "ui/kit/Painter.h"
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

// ------------------------------------------------------------------ painter

Painter::Painter(QWidget *w) : widget(w), painter(w) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Without a pen, shapes drawn through the public painter get no outline.
    painter.setPen(Qt::NoPen);
}

void Painter::fill(const QRect &area) { painter.fillRect(area, shadowColor); }

namespace {
// The colour is full at the first point and clear at the second, so the order of the points sets
// the direction of the fade. Callers put the first one on the box's edge.
QLinearGradient band(QPointF from, QPointF to, const QColor &shadow, const QColor &clear) {
    QLinearGradient g(from, to);
    g.setColorAt(0, shadow);
    g.setColorAt(1, clear);
    return g;
}
}  // namespace

void Painter::leftFade(const QRect &a) {
    // For a box at x 100 and radius 20 the strip covers 80 to 100, dark at 100 and clear at 80.
    const QRectF r(a.x() - radius, a.y(), radius, a.height());
    painter.fillRect(r, band({qreal(a.x()), 0}, {qreal(a.x() - radius), 0}, shadowColor, transparent));
}

void Painter::rightFade(const QRect &a) {
    // x plus width is the first column past the box: 150 for x 100 and width 50. QRect::right()
    // would give 149 and overlap the fill by one column.
    const qreal edge = a.x() + a.width();
    const QRectF r(edge, a.y(), radius, a.height());
    painter.fillRect(r, band({edge, 0}, {edge + radius, 0}, shadowColor, transparent));
}

void Painter::topFade(const QRect &a) {
    const QRectF r(a.x(), a.y() - radius, a.width(), radius);
    painter.fillRect(r, band({0, qreal(a.y())}, {0, qreal(a.y() - radius)}, shadowColor, transparent));
}

void Painter::bottomFade(const QRect &a) {
    const qreal edge = a.y() + a.height();
    const QRectF r(a.x(), edge, a.width(), radius);
    painter.fillRect(r, band({0, edge}, {0, edge + radius}, shadowColor, transparent));
}

namespace {
// The gradient is centred on the box's corner and the square is the quarter outside it. Beyond the
// radius the last colour continues, so the square's far corner, about 28 away for a radius of 20,
// is clear.
void corner(QPainter &painter, QPointF centre, QRectF square, qreal radius, const QColor &shadow, const QColor &clear) {
    QRadialGradient g(centre, radius);
    g.setColorAt(0, shadow);
    g.setColorAt(1, clear);
    painter.fillRect(square, g);
}
}  // namespace

void Painter::topLeftFade(const QRect &a) {
    corner(painter, QPointF(a.x(), a.y()), QRectF(a.x() - radius, a.y() - radius, radius, radius), radius, shadowColor,
           transparent);
}

void Painter::topRightFade(const QRect &a) {
    const qreal right = a.x() + a.width();
    corner(painter, QPointF(right, a.y()), QRectF(right, a.y() - radius, radius, radius), radius, shadowColor,
           transparent);
}

void Painter::bottomLeftFade(const QRect &a) {
    const qreal bottom = a.y() + a.height();
    corner(painter, QPointF(a.x(), bottom), QRectF(a.x() - radius, bottom, radius, radius), radius, shadowColor,
           transparent);
}

void Painter::bottomRightFade(const QRect &a) {
    const qreal right = a.x() + a.width(), bottom = a.y() + a.height();
    corner(painter, QPointF(right, bottom), QRectF(right, bottom, radius, radius), radius, shadowColor, transparent);
}

void Painter::burnIn(const QRect &a) {
    fill(a);
    leftFade(a);
    topFade(a);
    rightFade(a);
    bottomFade(a);
    topLeftFade(a);
    topRightFade(a);
    bottomLeftFade(a);
    bottomRightFade(a);
}

void Painter::burnInFromLeft(QRect &a) {
    // Moves only the left edge, in the caller's rectangle: x 100 and width 50 become x 0 and width
    // 150. The left fades are left out because they would fall outside the widget.
    a.setLeft(0);
    fill(a);
    topFade(a);
    bottomFade(a);
    rightFade(a);
    topRightFade(a);
    bottomRightFade(a);
}

void Painter::burnInFromTop(QRect &a) {
    a.setTop(0);
    fill(a);
    leftFade(a);
    rightFade(a);
    bottomFade(a);
    bottomLeftFade(a);
    bottomRightFade(a);
}

void Painter::burnInFromRight(QRect &a) {
    // QRect's right and bottom are inclusive, so the last column is the width minus 1.
    a.setRight(widget->width() - 1);
    fill(a);
    topFade(a);
    bottomFade(a);
    leftFade(a);
    topLeftFade(a);
    bottomLeftFade(a);
}

void Painter::burnInFromBottom(QRect &a) {
    a.setBottom(widget->height() - 1);
    fill(a);
    leftFade(a);
    topFade(a);
    rightFade(a);
    topLeftFade(a);
    topRightFade(a);
}

// The picture is scaled until it covers the widget and the surplus is cut equally on both sides. A
// 1600x900 picture on an 800x600 widget is relatively wider, so the height fits: the width is
// 1066, the shift 133, and the result starts at x -133. An 800x600 picture on 800x400 fits the
// width instead, giving height 600 and y -100.
QRect fillBgRect(const QSize &picture, const QSize &widget) {
    // An empty size would lead to a division by zero below.
    if (picture.isEmpty() || widget.isEmpty()) return QRect(QPoint(0, 0), widget);
    const double p = double(picture.width()) / picture.height();
    const double w = double(widget.width()) / widget.height();
    if (p > w) {
        const int width = int(widget.height() * p);
        const int shift = int(std::ceil((width - widget.width()) / 2.0));
        return QRect(-shift, 0, width, widget.height());
    }
    const int height = int(widget.width() / p);
    const int shift = int(std::ceil((height - widget.height()) / 2.0));
    return QRect(0, -shift, widget.width(), height);
}

void Painter::fillBg(const QPixmap &picture) {
    if (picture.isNull()) return;
    painter.drawPixmap(fillBgRect(picture.size(), widget->size()), picture);
}

void Painter::fillBg(const Background &picture) {
    if (picture.isNull()) return;
    const QRect area = fillBgRect(picture.size(), widget->size());
    painter.drawPixmap(area, picture.shownAt(area.size(), widget));
}

}  // namespace vantorell
