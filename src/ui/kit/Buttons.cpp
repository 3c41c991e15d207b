/*
 * Styles the kit's push, radio, check and picture buttons and animates their look as their state
 * changes. Push buttons pass their hot and selected flags to a shared colour animation. Picture
 * buttons paint a cached pixmap and glide the strength of a colourize effect, worked out from the
 * enabled, pressed and hover state. The animations run through the Animator given at construction,
 * which has to outlive the button.
 */
#include "ui/kit/Buttons.h"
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

// ------------------------------------------------------------------ buttons

PushButton::PushButton(Animator &animator, QWidget *parent) : KitButton(animator, parent) { init(); }
PushButton::PushButton(Animator &animator, const QString &text, QWidget *parent) : KitButton(animator, text, parent) {
    init();
}
PushButton::PushButton(Animator &animator, const QIcon &icon, const QString &text, QWidget *parent)
    : KitButton(animator, icon, text, parent) {
    init();
}

void PushButton::init() {
    addColorEffect(this);
    setStyleSheet("QPushButton { color: white; background-color: black; border-radius: 3px; padding: 6px; }");
}

// Repeating the present state returns early and requests no animation; setIsSelected does the
// same.
void PushButton::setIsHot(bool hot) {
    if (hot == hot_) return;
    hot_ = hot;
    animateColor();
}

void PushButton::setIsSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    animateColor();
}

// Both flags go in together, so a change of one still takes the other into account.
void PushButton::animateColor() { animateButtonColor(animator_, this, hot_, selected_); }

namespace {
// %1 is the widget class. It stands twice, and a single arg() call fills both places.
const char *const indicatorButtonStyle =
    "%1 { color: white; background-color: black; border-radius: 3px; padding: 6px; }"
    "%1::indicator { width: 12px; height: 12px; }";
}

RadioButton::RadioButton(Animator &animator, QWidget *parent) : KitButton(animator, parent) { init(); }
RadioButton::RadioButton(Animator &animator, const QString &text, QWidget *parent) : KitButton(animator, text, parent) {
    init();
}

void RadioButton::init() {
    addColorEffect(this);
    // The 6px radius is half the 12px indicator, which makes it a circle. Checked fills it with
    // white; unchecked is transparent up to 0.6 of the radius, leaving a ring.
    setStyleSheet(QString(indicatorButtonStyle).arg("QRadioButton") +
                  "QRadioButton::indicator { border-radius: 6px; }"
                  "QRadioButton::indicator:checked { background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, "
                  "fx: 0.5, fy: 0.5, stop: 0 white, stop: 0.8 white, stop: 1 transparent); }"
                  "QRadioButton::indicator:unchecked { background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, "
                  "fx: 0.5, fy: 0.5, stop: 0 transparent, stop: 0.6 transparent, stop: 0.8 white, "
                  "stop: 1 transparent); }");
}

CheckBox::CheckBox(Animator &animator, QWidget *parent) : KitButton(animator, parent) { init(); }
CheckBox::CheckBox(Animator &animator, const QString &text, QWidget *parent) : KitButton(animator, text, parent) {
    init();
}

void CheckBox::init() {
    addColorEffect(this);
    // The two templates are filled separately before they are joined, so the %1 of the class name
    // and the %1 of the checked picture don't mix.
    setStyleSheet(
        QString(indicatorButtonStyle).arg("QCheckBox") +
        QStringLiteral("QCheckBox::indicator:checked { image: url(\"%1\"); }"
                       "QCheckBox::indicator:unchecked { image: url(\"%2\"); }")
            .arg(styleSheetPicture("images/checkbox_checked.png"), styleSheetPicture("images/checkbox_unchecked.png")));
}

IconButton::IconButton(Animator &animator, int width, int height, const QString &picture, QWidget *parent)
    : QPushButton(parent), animator_(animator) {
    setFixedSize(width, height);
    // Painted here rather than as a style-sheet border image: a style sheet per
    // button costs a style of its own and a picture load while the window is built.
    picturePath_ = styleSheetPicture(picture);
    // At strength 0 the effect leaves the picture as it is. setGraphicsEffect makes the button the
    // effect's owner.
    auto *effect = new QGraphicsColorizeEffect(this);
    effect->setColor(Qt::white);
    effect->setStrength(0.0);
    setGraphicsEffect(effect);
}

void IconButton::animateStrength() {
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(graphicsEffect());
    if (!effect) throw AnimatorError("IconButton without its colourize effect");
    // The animated subject is the effect, not the button. stop() must come first, since start()
    // throws while an animation is registered, and the target must be a double like the strength
    // property.
    animator_.stop(effect).start(effect, Durations::Default, "strength",
                                 QVariant(iconButtonStrength(isEnabled(), isDown(), underMouse())));
}

void IconButton::paintEvent(QPaintEvent *) {
    const qreal ratio = devicePixelRatioF();
    // The pixmap is made in device pixels: a 20 by 20 button at ratio 1.5 asks for 30 by 30. A new
    // size or screen ratio makes it again.
    const QSize wanted = (QSizeF(size()) * ratio).toSize();
    if (drawn_.isNull() || drawn_.size() != wanted) {
        drawn_ = drawPictureFile(picturePath_, wanted);
        drawn_.setDevicePixelRatio(ratio);
    }
    // Without a picture nothing is painted, and the next paint event tries to load it again.
    if (drawn_.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(rect(), drawn_);
}

void IconButton::enterEvent(QEvent *e) {
    underGuard([&] {
        // Qt updates underMouse() before delivering enter and leave events, so the strength can be
        // worked out ahead of the base handler.
        animateStrength();
        QPushButton::enterEvent(e);
    });
}
void IconButton::leaveEvent(QEvent *e) {
    underGuard([&] {
        animateStrength();
        QPushButton::leaveEvent(e);
    });
}
void IconButton::mousePressEvent(QMouseEvent *e) {
    // The base handler goes first because it sets the pressed state that animateStrength reads
    // through isDown().
    afterBase(
        this, [&] { QPushButton::mousePressEvent(e); }, [this] { animateStrength(); });
}
void IconButton::mouseReleaseEvent(QMouseEvent *e) {
    // Here too the base comes first: it clears the pressed state, and it emits clicked, so
    // connected slots run before the animation.
    afterBase(
        this, [&] { QPushButton::mouseReleaseEvent(e); }, [this] { animateStrength(); });
}

}  // namespace vantorell
