#pragma once
// The kit's shadows and background pictures.
#include "ui/kit/Images.h"
#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QSize>

class QWidget;

namespace vantorell {

// Paints the kit's shadows and background pictures on one widget during one paint event.
class Painter {
public:
    explicit Painter(QWidget *widget);

    QWidget *widget;
    QPainter painter;
    int radius = 20;
    QColor shadowColor{0, 0, 0, 70};
    QColor transparent{0, 0, 0, 0};

    void leftFade(const QRect &area);
    void topFade(const QRect &area);
    void rightFade(const QRect &area);
    void bottomFade(const QRect &area);
    void topLeftFade(const QRect &area);
    void topRightFade(const QRect &area);
    void bottomLeftFade(const QRect &area);
    void bottomRightFade(const QRect &area);

    // A dark box with soft edges.
    void burnIn(const QRect &area);
    // The same box reaching the widget's edge on one side; area is extended.
    void burnInFromLeft(QRect &area);
    void burnInFromTop(QRect &area);
    void burnInFromRight(QRect &area);
    void burnInFromBottom(QRect &area);

    // The picture covering the whole widget, aspect kept, centred.
    void fillBg(const QPixmap &picture);
    // The same for the window background, drawn at the size it covers.
    void fillBg(const Background &picture);

private:
    void fill(const QRect &area);
};

// Where fillBg draws a picture of that size on a widget of that size.
QRect fillBgRect(const QSize &picture, const QSize &widget);

}  // namespace vantorell
