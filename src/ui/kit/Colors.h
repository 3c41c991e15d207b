#pragma once
// The kit's colours: the palettes, which colour a control's state calls for,
// and the colourize effect that glides between them.
#include <QColor>
#include <QGraphicsColorizeEffect>
#include <QString>

class QAbstractButton;
class QWidget;

namespace vantorell {

class Animator;

// Animation lengths in seconds.
struct Durations {
    static constexpr double Default = 0.2;  // colours and strengths of the kit
    static constexpr double Fast = 0.1;     // the job table's cells
};

enum class ColorState { Default, Hover, Pressed, Selected, Disabled };

struct Palette {
    QColor default_;  // the resting colour ("default" is taken by the language)
    QColor hover;
    QColor pressed;
    QColor selected;
    QColor disabled;
    const QColor &operator[](ColorState state) const;
};

struct Colors {
    inline static const Palette Default{QColor(0, 102, 153), QColor(0, 127, 186), QColor(0, 151, 221),
                                        QColor(0, 174, 255), QColor(107, 138, 153)};
    inline static const Palette Hot{QColor(153, 48, 0), QColor(186, 55, 0), QColor(221, 66, 0), QColor(255, 76, 0),
                                    QColor(153, 120, 107)};
};

// Which colour a control shows; the first rule that matches wins.
ColorState buttonColorState(bool enabled, bool down, bool underMouse, bool selected);
ColorState lineEditColorState(bool enabled, bool readOnly, bool focused, bool underMouse);
ColorState sliderColorState(bool enabled, bool handleDown, bool underMouse);
ColorState comboBoxColorState(bool enabled, bool underMouse);
// Strength of an IconButton's white tint.
double iconButtonStrength(bool enabled, bool down, bool underMouse);

// Gives the widget the kit's colourize effect at full strength in the resting blue.
QGraphicsColorizeEffect *addColorEffect(QWidget *widget);
// Glides the widget's colourize effect to the colour. Throws when it has none.
void animateEffectColor(Animator &animator, QWidget *widget, const QColor &target);
// The button column of the colour rules, from the button's current state.
void animateButtonColor(Animator &animator, QAbstractButton *button, bool hot = false, bool selected = false);

// A resource picture as a style sheet url() argument. Absolute paths pass as they are.
QString styleSheetPicture(const QString &picture);

// The kit's thin scroll bars over a track of the colour.
QString scrollBarStyle(const QString &track);

}  // namespace vantorell
