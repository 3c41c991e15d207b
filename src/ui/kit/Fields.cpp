/*
 * Implements input controls that paint themselves in black and white and leave the colour to a
 * colourize effect. Each constructor installs the effect before any event can start a glide. From
 * then on the event handlers call animateColor, which reads the control's state afresh and glides
 * to the matching colour. Enter and leave do so before the base class handles the event; the other
 * handlers do so after it, when the state has settled.
 */
#include "ui/kit/Fields.h"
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

// ------------------------------------------------------------------ line edit

LineEdit::LineEdit(Animator &animator, QWidget *parent) : QLineEdit(parent), animator_(animator) { init(); }
LineEdit::LineEdit(Animator &animator, const QString &text, QWidget *parent)
    : QLineEdit(text, parent), animator_(animator) {
    init();
}

void LineEdit::init() {
    // Needed before the first animateColor(), which throws when the effect is missing.
    addColorEffect(this);
    // Under the colourize effect black takes the field's colour and white
    // stays white: selected text reads as the field's colour on white, and
    // the focus ring is white on any field colour.
    setStyleSheet(
        "QLineEdit { color: white; selection-color: black; background-color: black; "
        "selection-background-color: white; border: 1px solid black; border-radius: 3px; "
        "padding: 2px 0px 2px 0px; }"
        "QLineEdit:focus { border: 1px solid white; }");
}

// Picks the palette by problem, then replaces three of its entries. A focused normal field gets
// (0, 110, 165) instead of the palette's (0, 174, 255), and a focused problem field (176, 55, 0)
// instead of (255, 76, 0).
QColor LineEdit::restingColor(bool problem, ColorState state) {
    const Palette &palette = problem ? Colors::Hot : Colors::Default;
    // The palettes' brighter blues are too light behind white text.
    if (state == ColorState::Selected) return problem ? QColor(176, 55, 0) : QColor(0, 110, 165);
    // Only the blue hover is darkened; a problem field under the pointer keeps the Hot palette's
    // (186, 55, 0).
    if (state == ColorState::Hover && !problem) return QColor(0, 118, 176);
    return palette[state];
}

void LineEdit::animateColor() {
    animateEffectColor(animator_, this,
                       restingColor(problem_, lineEditColorState(isEnabled(), isReadOnly(), hasFocus(), underMouse())));
}

void LineEdit::setProblem(bool problem) {
    // Setting the same value again leaves a running glide alone.
    if (problem == problem_) return;
    // Stored before the glide starts, because animateColor() chooses the palette from it.
    problem_ = problem;
    animateColor();
}

void LineEdit::enterEvent(QEvent *e) {
    underGuard([&] {
        // Qt updates underMouse() before it delivers enter and leave, so the new state can be read
        // ahead of the base's handling.
        animateColor();
        QLineEdit::enterEvent(e);
    });
}
void LineEdit::leaveEvent(QEvent *e) {
    underGuard([&] {
        animateColor();
        QLineEdit::leaveEvent(e);
    });
}
// The line edit's rules have no pressed colour; this settles the colour again from focus and hover
// as the base's handling left them.
void LineEdit::mousePressEvent(QMouseEvent *e) {
    afterBase(
        this, [&] { QLineEdit::mousePressEvent(e); }, [this] { animateColor(); });
}
void LineEdit::mouseReleaseEvent(QMouseEvent *e) {
    afterBase(
        this, [&] { QLineEdit::mouseReleaseEvent(e); }, [this] { animateColor(); });
}
// hasFocus() already gives the new answer when Qt delivers a focus event, so gaining focus glides
// to the Selected colour and losing it to Hover or Default.
void LineEdit::focusInEvent(QFocusEvent *e) {
    afterBase(
        this, [&] { QLineEdit::focusInEvent(e); }, [this] { animateColor(); });
}
void LineEdit::focusOutEvent(QFocusEvent *e) {
    afterBase(
        this, [&] { QLineEdit::focusOutEvent(e); }, [this] { animateColor(); });
}
void LineEdit::changeEvent(QEvent *e) {
    afterBase(
        this, [&] { QLineEdit::changeEvent(e); },
        [this, e] {
            // Both kinds matter because the colour rule treats read-only like disabled. Other
            // changes, such as font or style, don't affect the colour.
            if (e->type() == QEvent::EnabledChange || e->type() == QEvent::ReadOnlyChange) animateColor();
        });
}

// ------------------------------------------------------------------ slider

Slider::Slider(Animator &animator, QWidget *parent) : QSlider(parent), animator_(animator) { init(); }
Slider::Slider(Animator &animator, Qt::Orientation orientation, QWidget *parent)
    : QSlider(orientation, parent), animator_(animator) {
    init();
}

void Slider::init() {
    addColorEffect(this);
    setCursor(Qt::OpenHandCursor);
    // The negative margins let the handle stand out over the groove: 6px of groove plus 6px on
    // either side make a horizontal handle 18px high. The grey of a disabled handle comes out
    // between the slider's colour and white, since the effect tints greys in part.
    setStyleSheet(
        "QSlider::groove:horizontal { background: black; border-radius: 3px; height: 6px; margin: 10px 0px; }"
        "QSlider::groove:vertical { background: black; border-radius: 3px; width: 6px; margin: 0px 6px; }"
        "QSlider::handle:horizontal { background: white; width: 8px; border-radius: 4px; margin: -6px 0px; }"
        "QSlider::handle:vertical { background: white; height: 12px; border-radius: 3px; margin: 0px -8px; }"
        "QSlider::handle:disabled { background: rgb(127, 127, 127); }");
}

void Slider::animateColor() {
    // Pressed depends on isSliderDown(), which means that the handle is held, not merely that a
    // mouse button is down.
    animateEffectColor(animator_, this, Colors::Default[sliderColorState(isEnabled(), isSliderDown(), underMouse())]);
}

void Slider::enterEvent(QEvent *e) {
    underGuard([&] {
        animateColor();
        QSlider::enterEvent(e);
    });
}
void Slider::leaveEvent(QEvent *e) {
    underGuard([&] {
        animateColor();
        QSlider::leaveEvent(e);
    });
}
void Slider::mousePressEvent(QMouseEvent *e) {
    // The base goes first because its handling is what marks the handle as down; read earlier, the
    // state would still be the one before the press.
    afterBase(
        this, [&] { QSlider::mousePressEvent(e); },
        [this] {
            setCursor(Qt::ClosedHandCursor);
            animateColor();
        });
}
void Slider::mouseReleaseEvent(QMouseEvent *e) {
    afterBase(
        this, [&] { QSlider::mouseReleaseEvent(e); },
        [this] {
            // Undoes the closed hand set on press.
            setCursor(Qt::OpenHandCursor);
            animateColor();
        });
}
void Slider::changeEvent(QEvent *e) {
    afterBase(
        this, [&] { QSlider::changeEvent(e); },
        [this, e] {
            if (e->type() == QEvent::EnabledChange) animateColor();
        });
}

// ------------------------------------------------------------------ combo box

ComboBox::ComboBox(Animator &animator, QWidget *parent) : QComboBox(parent), animator_(animator) {
    // The effect doesn't reach the drop-down list, which opens in a window of its own. Both style
    // sheets therefore give the list a blue outright, the same as the default palette's pressed
    // colour.
    addColorEffect(this);
    if (platform::current().isPc()) {
        setStyleSheet(
            "QComboBox { color: white; border: none; border-radius: 3px; background-color: black; padding: 3px; }"
            "QComboBox QAbstractItemView { color: white; background-color: rgb(0, 151, 221); }");
    } else {
        // Here the arrow is a picture that changes while the list is open. Both paths go in with
        // one arg() call, so a percent sign in the first can't disturb the second.
        setStyleSheet(
            QStringLiteral("QComboBox { color: white; border-radius: 3px; background-color: black; padding: 3px; }"
                           "QComboBox::drop-down { border: none; }"
                           "QComboBox::down-arrow { image: url(\"%1\"); }"
                           "QComboBox::down-arrow:on { image: url(\"%2\"); }"
                           "QComboBox QAbstractItemView { background-color: rgb(0, 151, 221); }")
                .arg(styleSheetPicture("images/combobox_down.png"), styleSheetPicture("images/combobox_up.png")));
    }
}

// The combo box has no pressed colour, so enter, leave and enabling are the only events that start
// a glide.
void ComboBox::animateColor() {
    animateEffectColor(animator_, this, Colors::Default[comboBoxColorState(isEnabled(), underMouse())]);
}

void ComboBox::enterEvent(QEvent *e) {
    underGuard([&] {
        animateColor();
        QComboBox::enterEvent(e);
    });
}
void ComboBox::leaveEvent(QEvent *e) {
    underGuard([&] {
        animateColor();
        QComboBox::leaveEvent(e);
    });
}
void ComboBox::changeEvent(QEvent *e) {
    afterBase(
        this, [&] { QComboBox::changeEvent(e); },
        [this, e] {
            if (e->type() == QEvent::EnabledChange) animateColor();
        });
}

}  // namespace vantorell
