/*
 * Turns a control's state into a colour and sets the colourize effect gliding to it. The state
 * functions rank the conditions, Palette gives the colour for the result, and animateEffectColor
 * hands it to the Animator. A widget must go through addColorEffect before its first glide,
 * because the glide works on the effect installed there. The style sheet helpers at the end are
 * independent of this path.
 */
#include "ui/kit/Colors.h"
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

// ------------------------------------------------------------------ colours

const QColor &Palette::operator[](ColorState state) const {
    // The result refers into this palette, so it must not outlive it.
    switch (state) {
    case ColorState::Hover: return hover;
    case ColorState::Pressed: return pressed;
    case ColorState::Selected: return selected;
    case ColorState::Disabled: return disabled;
    case ColorState::Default: break;
    }
    return default_;
}

// A button held down under the pointer is Pressed, not Hover. A selected one shows Hover while the
// pointer is over it and falls back to Selected when it leaves.
ColorState buttonColorState(bool enabled, bool down, bool underMouse, bool selected) {
    if (!enabled) return ColorState::Disabled;
    if (down) return ColorState::Pressed;
    if (underMouse) return ColorState::Hover;
    if (selected) return ColorState::Selected;
    return ColorState::Default;
}

// Read-only counts as disabled and beats focus: a focused read-only field still gets the Disabled
// colour.
ColorState lineEditColorState(bool enabled, bool readOnly, bool focused, bool underMouse) {
    if (!enabled || readOnly) return ColorState::Disabled;
    if (focused) return ColorState::Selected;
    if (underMouse) return ColorState::Hover;
    return ColorState::Default;
}

ColorState sliderColorState(bool enabled, bool handleDown, bool underMouse) {
    if (!enabled) return ColorState::Disabled;
    if (handleDown) return ColorState::Pressed;
    if (underMouse) return ColorState::Hover;
    return ColorState::Default;
}

ColorState comboBoxColorState(bool enabled, bool underMouse) {
    if (!enabled) return ColorState::Disabled;
    if (underMouse) return ColorState::Hover;
    return ColorState::Default;
}

// The disabled strength is the highest, 0.5, and is tested first, so a disabled button under the
// pointer gets 0.5 and not 0.1.
double iconButtonStrength(bool enabled, bool down, bool underMouse) {
    if (!enabled) return 0.5;
    if (down) return 0.2;
    if (underMouse) return 0.1;
    return 0.0;
}

QGraphicsColorizeEffect *addColorEffect(QWidget *widget) {
    auto *effect = new QGraphicsColorizeEffect(widget);
    effect->setStrength(1.0);
    effect->setColor(Colors::Default.default_);
    // The widget takes ownership of the effect and deletes the one it had before.
    widget->setGraphicsEffect(effect);
    return effect;
}

void animateEffectColor(Animator &animator, QWidget *widget, const QColor &target) {
    // The cast gives null both for a widget without an effect and for one with another kind of
    // effect; both throw below.
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(widget->graphicsEffect());
    if (!effect)
        throw AnimatorError(std::string("Colour animation of a ") + widget->metaObject()->className() +
                            " without a colourize effect");
    // Whatever runs on this effect is stopped first, so that two glides don't pull the same
    // property towards different targets.
    animator.stop(effect).start(effect, Durations::Default, "color", QVariant::fromValue(target));
}

void animateButtonColor(Animator &animator, QAbstractButton *button, bool hot, bool selected) {
    // hot picks the palette and selected only takes part in the state, so a hot button keeps the
    // whole order of rules.
    const Palette &palette = hot ? Colors::Hot : Colors::Default;
    animateEffectColor(
        animator, button,
        palette[buttonColorState(button->isEnabled(), button->isDown(), button->underMouse(), selected)]);
}

QString styleSheetPicture(const QString &picture) {
    // Backslash is the escape character in style sheets, hence the forward slashes. The copy is
    // needed because replace() changes the string in place.
    if (QDir::isAbsolutePath(picture)) return QString(picture).replace('\\', '/');
    return QString::fromStdString(picture_file_path(picture.toStdString())).replace('\\', '/');
}

// The kit's scroll bars: thin, a white handle on a blue track, no arrows.
QString scrollBarStyle(const QString &track) {
    // The 4px radius is half the 8px thickness, which rounds the ends fully. arg() fills both
    // places marked %1 with the track colour.
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 8px; border-radius: 4px; margin: 0px; }"
               "QScrollBar:horizontal { background: %1; height: 8px; border-radius: 4px; margin: 0px; }"
               "QScrollBar::handle:vertical { background: white; border-radius: 4px; min-height: 20px; }"
               "QScrollBar::handle:horizontal { background: white; border-radius: 4px; min-width: 20px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(track);
}

}  // namespace vantorell
