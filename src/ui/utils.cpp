/*
 * Supplies the building blocks of the interface: themed widgets, eased scrolling, a soft shadow
 * painter, message boxes and layout helpers. Line edits, sliders and combo boxes share one colour
 * path: an event calls animateColor(), a plain function maps the widget's flags to a ColorState, a
 * Palette turns that into a colour, and Animator() moves the widget's colourize effect towards it.
 * The effect has to be attached by addColorEffect() beforehand, or the animation throws. Tables
 * and scroll areas hand their scroll bars to SmoothSlider, which holds back each slider action and
 * replays it over timer ticks.
 */
#include "ui/utils.h"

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

namespace vantorell {

// ------------------------------------------------------------------ colours

const QColor &Palette::operator[](ColorState state) const {
    // There is no default label, so a compiler can warn when a new state is left out. Default
    // itself leaves the switch and gets default_.
    switch (state) {
        case ColorState::Hover:
            return hover;
        case ColorState::Pressed:
            return pressed;
        case ColorState::Selected:
            return selected;
        case ColorState::Disabled:
            return disabled;
        case ColorState::Default:
            break;
    }
    return default_;
}

// The order of the tests is the precedence. A selected button under the mouse shows Hover and
// returns to Selected when the mouse leaves; a disabled one shows Disabled whatever the other
// flags say.
ColorState buttonColorState(bool enabled, bool down, bool underMouse, bool selected) {
    if (!enabled) return ColorState::Disabled;
    if (down) return ColorState::Pressed;
    if (underMouse) return ColorState::Hover;
    if (selected) return ColorState::Selected;
    return ColorState::Default;
}

// Read-only counts as disabled here. Focus outranks hover, unlike buttons, where hover outranks
// selection, so an edit being typed in keeps its colour while the mouse crosses it.
ColorState lineEditColorState(bool enabled, bool readOnly, bool focused, bool underMouse) {
    if (!enabled || readOnly) return ColorState::Disabled;
    if (focused) return ColorState::Selected;
    if (underMouse) return ColorState::Hover;
    return ColorState::Default;
}

// The handle is tested before the mouse, so a drag keeps the Pressed colour even when the pointer
// strays off the slider.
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

// The share of white mixed in by the effect that IconButton installs: 0.0 leaves the picture as
// drawn, and 0.5 fades a disabled button the most.
double iconButtonStrength(bool enabled, bool down, bool underMouse) {
    if (!enabled) return 0.5;
    if (down) return 0.2;
    if (underMouse) return 0.1;
    return 0.0;
}

// The effect reduces the widget to grey and then screens its colour over it, so black becomes the
// colour and white stays white. This is why the style sheets of the widgets using it have black
// backgrounds and white text: another background would no longer show the palette's shade. The
// widget takes ownership of the effect and deletes one it had before.
QGraphicsColorizeEffect *addColorEffect(QWidget *widget) {
    auto *effect = new QGraphicsColorizeEffect(widget);
    effect->setStrength(1.0);
    effect->setColor(Colors::Default.default_);
    widget->setGraphicsEffect(effect);
    return effect;
}

void animateEffectColor(QWidget *widget, const QColor &target) {
    // The cast also gives null for an effect of another kind, so replacing the effect on one of
    // these widgets makes its next colour change throw.
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(widget->graphicsEffect());
    if (!effect)
        throw AnimatorError(std::string("Colour animation of a ") + widget->metaObject()->className() +
                            " without a colourize effect");
    // An animation still running on the effect is stopped first, so that two of them do not drive
    // the same colour towards different targets.
    Animator().stop(effect).start(effect, Durations::Default, "color", QVariant::fromValue(target));
}

void _animateButtonColor(QAbstractButton *button, bool hot, bool selected) {
    // Hot chooses the palette, whereas selected is only one of the states within it. A hot button
    // therefore still goes through hover, pressed and disabled shades.
    const Palette &palette = hot ? Colors::Hot : Colors::Default;
    animateEffectColor(
        button, palette[buttonColorState(button->isEnabled(), button->isDown(), button->underMouse(), selected)]);
}

// A backslash is an escape character in a style sheet, so paths are given forward slashes:
// C:\pics\a.png becomes C:/pics/a.png. Relative names are first resolved through
// picture_file_path().
QString styleSheetPicture(const QString &picture) {
    if (QDir::isAbsolutePath(picture)) return QString(picture).replace('\\', '/');
    return QString::fromStdString(picture_file_path(picture.toStdString())).replace('\\', '/');
}

namespace {

// The kit's scroll bars: thin, a white handle on a blue track, no arrows.
QString scrollBarStyle(const QString &track) {
    // A single arg() call replaces both occurrences of %1, so the two bars share the track colour.
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 8px; border-radius: 4px; margin: 0px; }"
               "QScrollBar:horizontal { background: %1; height: 8px; border-radius: 4px; margin: 0px; }"
               "QScrollBar::handle:vertical { background: white; border-radius: 4px; min-height: 20px; }"
               "QScrollBar::handle:horizontal { background: white; border-radius: 4px; min-width: 20px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(track);
}

}  // namespace

// ------------------------------------------------------------------ labels

Label::Label(QWidget *parent, Qt::WindowFlags f) : QLabel(parent, f) { init(); }
Label::Label(const QString &text, QWidget *parent, Qt::WindowFlags f) : QLabel(text, parent, f) { init(); }

void Label::init() { setStyleSheet("color: white;"); }

void Label::paintEvent(QPaintEvent *event) {
    underGuard([&] {
        if (!isElided) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setFont(font());
        // Shortened at each paint to the present width, so a resize is followed and text() keeps
        // the full string.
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

// ------------------------------------------------------------------ buttons

PushButton::PushButton(QWidget *parent) : KitButton(parent) { init(); }
PushButton::PushButton(const QString &text, QWidget *parent) : KitButton(text, parent) { init(); }
PushButton::PushButton(const QIcon &icon, const QString &text, QWidget *parent) : KitButton(icon, text, parent) {
    init();
}

void PushButton::init() {
    addColorEffect(this);
    setStyleSheet("QPushButton { color: white; background-color: black; border-radius: 3px; padding: 6px; }");
}

void PushButton::setIsHot(bool hot) {
    // Without this return, repeating the same value would restart the colour animation.
    if (hot == hot_) return;
    hot_ = hot;
    animateColor();
}

void PushButton::setIsSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    animateColor();
}

void PushButton::animateColor() { _animateButtonColor(this, hot_, selected_); }


namespace {
// One arg() call puts the widget's class name into both rules.
const char *const indicatorButtonStyle =
    "%1 { color: white; background-color: black; border-radius: 3px; padding: 6px; }"
    "%1::indicator { width: 12px; height: 12px; }";
}

RadioButton::RadioButton(QWidget *parent) : KitButton(parent) { init(); }
RadioButton::RadioButton(const QString &text, QWidget *parent) : KitButton(text, parent) { init(); }

void RadioButton::init() {
    addColorEffect(this);
    // The indicator is 12 px wide, so a radius of 6 px makes it round. The gradient radius is also
    // 6 px: checked, it is white up to 0.8 of that, 4.8 px, and then fades out. Unchecked, it is
    // clear up to 3.6 px and whitest at 4.8 px, which leaves a ring.
    setStyleSheet(QString(indicatorButtonStyle).arg("QRadioButton") +
                  "QRadioButton::indicator { border-radius: 6px; }"
                  "QRadioButton::indicator:checked { background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, "
                  "fx: 0.5, fy: 0.5, stop: 0 white, stop: 0.8 white, stop: 1 transparent); }"
                  "QRadioButton::indicator:unchecked { background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, "
                  "fx: 0.5, fy: 0.5, stop: 0 transparent, stop: 0.6 transparent, stop: 0.8 white, "
                  "stop: 1 transparent); }");
}


CheckBox::CheckBox(QWidget *parent) : KitButton(parent) { init(); }
CheckBox::CheckBox(const QString &text, QWidget *parent) : KitButton(text, parent) { init(); }

void CheckBox::init() {
    addColorEffect(this);
    // The two paths are passed to one arg() call, which fills both places in a single pass. With
    // two chained calls, a path containing a percent sign and a digit could be taken for a
    // placeholder.
    setStyleSheet(
        QString(indicatorButtonStyle).arg("QCheckBox") +
        QStringLiteral("QCheckBox::indicator:checked { image: url(\"%1\"); }"
                       "QCheckBox::indicator:unchecked { image: url(\"%2\"); }")
            .arg(styleSheetPicture("images/checkbox_checked.png"), styleSheetPicture("images/checkbox_unchecked.png")));
}


IconButton::IconButton(int width, int height, const QString &picture, QWidget *parent) : QPushButton(parent) {
    setFixedSize(width, height);
    // Painted here rather than as a style-sheet border image: a style sheet per
    // button costs a style of its own and a picture load while the window is built.
    picturePath_ = styleSheetPicture(picture);
    // Not made by addColorEffect(), because here the colour stays white and the strength is what
    // gets animated. It starts at 0.0, which leaves the picture untouched.
    auto *effect = new QGraphicsColorizeEffect(this);
    effect->setColor(Qt::white);
    effect->setStrength(0.0);
    setGraphicsEffect(effect);
}

void IconButton::animateStrength() {
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(graphicsEffect());
    if (!effect) throw AnimatorError("IconButton without its colourize effect");
    Animator().stop(effect).start(effect, Durations::Default, "strength",
                                  QVariant(iconButtonStrength(isEnabled(), isDown(), underMouse())));
}

void IconButton::paintEvent(QPaintEvent *) {
    const qreal ratio = devicePixelRatioF();
    // The picture is rendered in device pixels to stay sharp on scaled screens: a 24 by 24 button
    // at a ratio of 1.5 needs 36 by 36.
    const QSize wanted = (QSizeF(size()) * ratio).toSize();
    // The rendered picture is reused until the button's size or the screen's ratio changes. If
    // loading gave a null pixmap, it is tried again at the next paint.
    if (drawn_.isNull() || drawn_.size() != wanted) {
        drawn_ = drawPictureFile(picturePath_, wanted);
        // Makes the pixmap count as the button's logical size when drawn. Its size() still reports
        // device pixels, so the comparison above keeps working.
        drawn_.setDevicePixelRatio(ratio);
    }
    if (drawn_.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(rect(), drawn_);
}

void IconButton::enterEvent(QEvent *e) {
    underGuard([&] {
        // Qt updates underMouse() before it delivers enter and leave events, so the strength can
        // be worked out ahead of the base handler.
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
    // isDown() is changed by the base handler, so the strength has to be read after it; read
    // earlier, it would still be that of the unpressed button.
    afterBase(
        this, [&] { QPushButton::mousePressEvent(e); }, [this] { animateStrength(); });
}
void IconButton::mouseReleaseEvent(QMouseEvent *e) {
    afterBase(
        this, [&] { QPushButton::mouseReleaseEvent(e); }, [this] { animateStrength(); });
}

// ------------------------------------------------------------------ table

TableWidget::TableWidget(QWidget *parent) : QTableWidget(parent) { init(); }
TableWidget::TableWidget(int rows, int columns, QWidget *parent) : QTableWidget(rows, columns, parent) { init(); }

void TableWidget::init() {
    // Per-pixel scrolling makes one unit of the bar one pixel. Scrolling per item would turn each
    // step of a glide into a jump of a whole row.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Each smooth scroller makes itself a child of its scroll bar and is deleted with it, so
    // nothing here has to free it.
    horizontalSmoothScroller = new SmoothSlider(horizontalScrollBar());
    verticalSmoothScroller = new SmoothSlider(verticalScrollBar());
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
    // The viewport would otherwise paint its own background over whatever lies behind the
    // transparent table.
    viewport()->setAutoFillBackground(false);
}

void TableWidget::contextMenuEvent(QContextMenuEvent *event) {
    underGuard([&] {
        // Without a handler the event is ignored, so Qt offers it to the parent widget.
        if (onContextMenu)
            onContextMenu(event);
        else
            event->ignore();
    });
}

// ------------------------------------------------------------------ line edit

LineEdit::LineEdit(QWidget *parent) : QLineEdit(parent) { init(); }
LineEdit::LineEdit(const QString &text, QWidget *parent) : QLineEdit(text, parent) { init(); }

void LineEdit::init() {
    // The effect goes on before the style sheet, here and in the other coloured widgets. Setting a
    // style sheet can already trigger events, and an animation without the effect would throw.
    addColorEffect(this);
    setStyleSheet(
        "QLineEdit { color: white; selection-color: white; background-color: black; "
        "selection-background-color: rgb(127, 127, 127); border: none; border-radius: 3px; "
        "padding: 3px 1px 3px 1px; }");
}

void LineEdit::animateColor() {
    animateEffectColor(this, Colors::Default[lineEditColorState(isEnabled(), isReadOnly(), hasFocus(), underMouse())]);
}

void LineEdit::enterEvent(QEvent *e) {
    underGuard([&] {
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
void LineEdit::mousePressEvent(QMouseEvent *e) {
    afterBase(
        this, [&] { QLineEdit::mousePressEvent(e); }, [this] { animateColor(); });
}
void LineEdit::mouseReleaseEvent(QMouseEvent *e) {
    afterBase(
        this, [&] { QLineEdit::mouseReleaseEvent(e); }, [this] { animateColor(); });
}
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
            // Font, palette and style changes arrive here too, but only these two affect the
            // colour state.
            if (e->type() == QEvent::EnabledChange || e->type() == QEvent::ReadOnlyChange) animateColor();
        });
}

// ------------------------------------------------------------------ slider

Slider::Slider(QWidget *parent) : QSlider(parent) { init(); }
Slider::Slider(Qt::Orientation orientation, QWidget *parent) : QSlider(orientation, parent) { init(); }

void Slider::init() {
    addColorEffect(this);
    setCursor(Qt::OpenHandCursor);
    // The negative margins let the handle stand out beyond the groove: 6 px of groove plus 6 px on
    // either side give a horizontal slider a handle 18 px tall.
    setStyleSheet(
        "QSlider::groove:horizontal { background: black; border-radius: 3px; height: 6px; margin: 10px 0px; }"
        "QSlider::groove:vertical { background: black; border-radius: 3px; width: 6px; margin: 0px 6px; }"
        "QSlider::handle:horizontal { background: white; width: 8px; border-radius: 4px; margin: -6px 0px; }"
        "QSlider::handle:vertical { background: white; height: 12px; border-radius: 3px; margin: 0px -8px; }"
        "QSlider::handle:disabled { background: rgb(127, 127, 127); }");
}

void Slider::animateColor() {
    animateEffectColor(this, Colors::Default[sliderColorState(isEnabled(), isSliderDown(), underMouse())]);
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
    // The base handler decides whether the handle was grabbed, and sliderColorState() needs that
    // answer, so the animation comes after it.
    afterBase(
        this, [&] { QSlider::mousePressEvent(e); },
        [this] {
            setCursor(Qt::ClosedHandCursor);
            animateColor();
        });
}
void Slider::mouseReleaseEvent(QMouseEvent *e) {
    // isSliderDown() drops back to false in the base handler. Animating before it would leave the
    // slider in its pressed colour.
    afterBase(
        this, [&] { QSlider::mouseReleaseEvent(e); },
        [this] {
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

ComboBox::ComboBox(QWidget *parent) : QComboBox(parent) {
    addColorEffect(this);
    // The first branch leaves the arrow to the platform's style, while the second draws it from
    // two pictures. Its :on rule applies while the list is open and swaps in the up arrow.
    if (platform::current().isPc()) {
        setStyleSheet(
            "QComboBox { color: white; border: none; border-radius: 3px; background-color: black; padding: 3px; }"
            "QComboBox QAbstractItemView { color: white; background-color: rgb(0, 151, 221); }");
    } else {
        setStyleSheet(
            QStringLiteral("QComboBox { color: white; border-radius: 3px; background-color: black; padding: 3px; }"
                           "QComboBox::drop-down { border: none; }"
                           "QComboBox::down-arrow { image: url(\"%1\"); }"
                           "QComboBox::down-arrow:on { image: url(\"%2\"); }"
                           "QComboBox QAbstractItemView { background-color: rgb(0, 151, 221); }")
                .arg(styleSheetPicture("images/combobox_down.png"), styleSheetPicture("images/combobox_up.png")));
    }
}

void ComboBox::animateColor() {
    // There is no pressed state for a combo box, so mouse presses are not handled: only enter,
    // leave and enabling change its colour.
    animateEffectColor(this, Colors::Default[comboBoxColorState(isEnabled(), underMouse())]);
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

// ------------------------------------------------------------------ menu

Menu::Menu(QWidget *parent) : QMenu(parent) {}
Menu::Menu(const QString &title, QWidget *parent) : QMenu(title, parent) {}

QAction *Menu::addBasicAction(const QString &text, const QString &tooltip, std::function<void()> callback) {
    QAction *action = addAction(text);
    // The menu is the context object, so the connection ends with it. An empty callback is allowed
    // and makes the action do nothing.
    connect(action, &QAction::triggered, this, [callback = std::move(callback)] {
        underGuard([&] {
            if (callback) callback();
        });
    });
    if (!tooltip.isEmpty()) {
        action->setToolTip(tooltip);
        // Menus do not show tooltips unless told to. The switch covers the whole menu, so once one
        // action has a tooltip, the others show theirs as well, which by default is their text.
        setToolTipsVisible(true);
    }
    return action;
}

// ------------------------------------------------------------------ scroll area

VScrollArea::VScrollArea(int width, int height, QLayout *layoutToUse, QWidget *parent) : QScrollArea(parent) {
    smoothScroller = new SmoothSlider(verticalScrollBar());
    setWidgetResizable(true);
    // A width or height of zero leaves that dimension to the surrounding layout.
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
    // The selector names this one object. A bare background rule would be inherited by the widgets
    // placed inside and make them transparent too.
    container->setStyleSheet("#VScrollAreaContainer { background: transparent; }");
    // The container takes over a layout passed in, so it must not already belong to another
    // widget.
    layout = layoutToUse ? layoutToUse : new QVBoxLayout;
    container->setLayout(layout);
    // Comes after setLayout(), since QScrollArea expects the widget's layout to be in place. The
    // scroll area owns the container from here on.
    setWidget(container);
}

// ------------------------------------------------------------------ lines

namespace {
QString lineStyle(const QString &color) {
    return QStringLiteral("background-color: %1; border: none;").arg(color.isEmpty() ? QStringLiteral("white") : color);
}
}  // namespace

HorizontalLine::HorizontalLine(int lineWidth, const QString &color, QWidget *parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    // The line is just the background of a frame without a border, so its thickness is the fixed
    // height.
    setFixedHeight(lineWidth);
    setStyleSheet(lineStyle(color));
}

VerticalLine::VerticalLine(int lineWidth, const QString &color, QWidget *parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setFixedWidth(lineWidth);
    setStyleSheet(lineStyle(color));
}

// ------------------------------------------------------------------ smooth slider

SmoothSlider::SmoothSlider(QAbstractSlider *slider) : QObject(slider), slider_(slider) {
    // position is the last whole value given to the slider, realPosition the fractional value
    // behind it and destination the end of the glide. All three agree while nothing moves.
    position = slider->value();
    destination = position;
    realPosition = position;
    timer.setInterval(int(farmSettings().getInt("UpdateSmoothSlideInterval")));
    connect(&timer, &QTimer::timeout, this, [this] { underGuard([this] { update(); }); });
    // This signal comes from user actions such as wheel, keys, clicks and drags. A plain
    // setValue() does not emit it, so programmatic moves, including those made by update(), are
    // not turned into glides.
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
    // At the end of the range a further step is clamped to the present position, so no glide is
    // started for it.
    if (wanted == position) return;
    // During a glide this only moves the target. The slider then stands at its intermediate value,
    // so a page step of 100 made at 40 on the way to 100 aims for 140, not 200.
    destination = wanted;
    // After this signal the slider adopts its position as its value. Putting the old position back
    // makes that a no-op, so the view does not jump and the timer ticks do the moving.
    slider_->setSliderPosition(position);
    if (!timer.isActive()) {
        // Read again for each glide, so a changed setting takes effect without rebuilding the
        // widget.
        timer.setInterval(int(farmSettings().getInt("UpdateSmoothSlideInterval")));
        timer.start();
        // Takes the first step now, so the view reacts without waiting one interval.
        update();
    }
}

void SmoothSlider::update() {
    // Each tick covers a fixed share of the distance left, so the glide starts fast and slows
    // down. With a speed of 0.5 from 0 to 100 the slider shows 50, 75, 87, 93, 96 and 98, and the
    // seventh tick lands on 100.
    realPosition += (destination - realPosition) * farmSettings().getDouble("SmoothSlideSpeed");
    // A share of the remainder never quite closes the gap, so the last stretch below one unit is
    // taken in one go. Without it the timer would not stop.
    if (std::abs(destination - realPosition) < 1.0) {
        realPosition = destination;
        position = destination;
        slider_->setValue(position);
        timer.stop();
        return;
    }
    // The fraction stays in realPosition. Feeding the truncated value back would stall slow glides
    // whose steps are smaller than one unit.
    const int whole = int(std::trunc(realPosition));
    if (whole != position) {
        position = whole;
        slider_->setValue(position);
    }
}

// ------------------------------------------------------------------ painter

Painter::Painter(QWidget *w) : widget(w), painter(w) {
    // Painting on the widget begins with the construction of this object and ends with its
    // destruction, so it belongs inside a paintEvent(). The pen is off to keep outlines away from
    // filled shapes.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
}

void Painter::fill(const QRect &area) { painter.fillRect(area, shadowColor); }

namespace {
// The shadow colour is at from and the clear one at to, so callers put from at the edge of the
// area and to one radius outside it.
QLinearGradient band(QPointF from, QPointF to, const QColor &shadow, const QColor &clear) {
    QLinearGradient g(from, to);
    g.setColorAt(0, shadow);
    g.setColorAt(1, clear);
    return g;
}
}  // namespace

void Painter::leftFade(const QRect &a) {
    // The strip lies outside the area. With x at 50 and a radius of 10 it covers 40 to 50, solid
    // at 50 and clear at 40. Both gradient points share the same y, so the fade is purely
    // horizontal.
    const QRectF r(a.x() - radius, a.y(), radius, a.height());
    painter.fillRect(r, band({qreal(a.x()), 0}, {qreal(a.x() - radius), 0}, shadowColor, transparent));
}

void Painter::rightFade(const QRect &a) {
    // QRect::right() is one less than x plus width. For x 10 and width 100 it gives 109, while the
    // filled area ends at 110, where this strip has to start to avoid overlapping it.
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
// The gradient is centred on the corner of the area and the square lies diagonally outside it, so
// a quarter circle shows. Along the sides it shares with the straight fades it has the same
// colours, which hides the seams. The far corner of the square is beyond the radius and stays
// clear.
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

// The nine pieces meet without overlapping: the area, four strips and four corners. An overlap
// would lay a translucent shadow twice and show as a darker patch.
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

// The caller's rectangle is changed too: its left edge moves to 0 while the right one stays, so x
// 20 with width 30 becomes x 0 with width 50. The shadow then reaches the widget's border, so no
// fade is needed on the left.
void Painter::burnInFromLeft(QRect &a) {
    a.setLeft(0);
    fill(a);
    topFade(a);
    bottomFade(a);
    rightFade(a);
    topRightFade(a);
    bottomRightFade(a);
}

// Widens the caller's rectangle up to the top border, so the three pieces above it are left out.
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
    // QRect's right edge is inclusive: in a widget 200 px wide the last column is 199, and x plus
    // width then comes to 200.
    a.setRight(widget->width() - 1);
    fill(a);
    topFade(a);
    bottomFade(a);
    leftFade(a);
    topLeftFade(a);
    bottomLeftFade(a);
}

void Painter::burnInFromBottom(QRect &a) {
    // The bottom edge is inclusive as well, hence the last row and not the height. The caller gets
    // the enlarged rectangle back.
    a.setBottom(widget->height() - 1);
    fill(a);
    leftFade(a);
    topFade(a);
    rightFade(a);
    topLeftFade(a);
    topRightFade(a);
}

// Finds where to draw a picture so that it covers the whole widget, keeps its proportions and is
// centred. The surplus falls outside the widget, which is why x or y can be negative.
QRect fillBgRect(const QSize &picture, const QSize &widget) {
    // An empty size would lead to a division by zero below, so the picture is simply given the
    // widget's own area.
    if (picture.isEmpty() || widget.isEmpty()) return QRect(QPoint(0, 0), widget);
    const double p = double(picture.width()) / picture.height();
    const double w = double(widget.width()) / widget.height();
    // The picture is relatively wider, so the heights are matched and the sides cut off. A 1600 by
    // 900 picture in an 800 by 600 widget becomes 1066 wide; the surplus of 266 gives a shift of
    // 133 to the left.
    if (p > w) {
        const int width = int(widget.height() * p);
        const int shift = int(std::ceil((width - widget.width()) / 2.0));
        return QRect(-shift, 0, width, widget.height());
    }
    // Otherwise the widths are matched and top and bottom are cut. A square picture in an 800 by
    // 600 widget becomes 800 high and moves up by 100.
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
    // The background is asked for at the covering size, which can be larger than the widget in one
    // direction.
    painter.drawPixmap(area, picture.shownAt(area.size()));
}

// ------------------------------------------------------------------ message boxes

std::unique_ptr<QMessageBox> makeMessageBox(const QString &title, QString text, QMessageBox::Icon icon,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton, bool richText, int minWidth) {
    // Leaves room between the text and the buttons. Text that already ends this way is not padded
    // again.
    if (!text.endsWith("\n\n")) text += "\n\n";
    auto box = std::make_unique<QMessageBox>();
    if (!images().iconOnline.isNull()) box->setWindowIcon(images().iconOnline);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(text);
    box->setContentsMargins(30, 30, 30, 5);
    box->setStandardButtons(buttons);
    box->setDefaultButton(defaultButton);
    if (richText) box->setTextFormat(Qt::RichText);
    if (minWidth) {
        // The width is enforced from inside the box's own grid: a spacer in a new last row,
        // spanning all columns, keeps them at least minWidth wide together. If the layout is not a
        // grid, the box keeps its natural width.
        if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
            auto *spacer = new QSpacerItem(minWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
            grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    return box;
}

int messageBox(const QString &title, const QString &text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
               QMessageBox::StandardButton defaultButton, bool richText, int minWidth) {
    auto box = makeMessageBox(title, text, icon, buttons, defaultButton, richText, minWidth);
    // Blocks in a nested event loop until the box is closed, so other events are still handled
    // meanwhile. The result is the value of the button chosen.
    return box->exec();
}

void errorBox(const QString &title, const QString &text, bool richText, int minWidth) {
    messageBox(title, text, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, richText, minWidth);
}

// ------------------------------------------------------------------ Qt conveniences

void restyleAfterPropertyChange(QWidget *widget) {
    // Style-sheet rules that select on a property are not evaluated again when the property
    // changes. Removing and reapplying the style forces it.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void clearLayout(QLayout *layout) {
    if (!layout) return;
    // Runs from the end because takeAt() shifts the later items down; counting upwards would skip
    // every second one.
    for (int i = layout->count() - 1; i >= 0; --i) {
        QLayoutItem *item = layout->takeAt(i);
        if (!item) continue;
        if (QWidget *w = item->widget()) {
            // The widget disappears at once but is deleted only from the event loop, so a signal
            // handler of that same widget can clear the layout it sits in.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
            // The item is the layout itself.
            delete inner;
            // Skips the delete below, which would free the same object a second time.
            continue;
        }
        // Frees the wrapper around a widget, or a spacer. The layout itself stays, empty and ready
        // to be filled again.
        delete item;
    }
}

std::optional<QRect> calculateBoundingRect(const QList<QWidget *> &widgets) {
    if (widgets.isEmpty()) return std::nullopt;
    // Geometry is relative to the parent, so the result only makes sense for widgets that share
    // one. Starting with the first widget keeps the origin out of the union; uniting it with
    // itself in the loop changes nothing.
    QRect all = widgets.front()->geometry();
    for (QWidget *w : widgets) all = all.united(w->geometry());
    return all;
}

QRegularExpressionValidator *digitValidator(int minimum, int maximum, QObject *parent) {
    // The limits are numbers of digits, not values: 1 and 3 give ^\d{1,3}$, which accepts 7, 007
    // and 999 but not 1000.
    return new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^\\d{%1,%2}$").arg(minimum).arg(maximum)),
                                           parent);
}

std::string demangledTypeName(const char *mangled) {
    int status = 0;
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // If the name cannot be demangled it is returned as it came. The demangler allocates its
    // result with malloc, so it is copied into the string before free(), which accepts the null of
    // a failure.
    std::string result = (status == 0 && name) ? name : mangled;
    std::free(name);
    return result;
}

}  // namespace vantorell
