#pragma once
// The widget kit: one look for every window of the agent. White text on black
// controls, tinted by a colourize effect whose colour glides between the
// states of the control (hover, pressed, ...), over a background picture
// darkened by soft shadow boxes. Also the standard message boxes and a few Qt
// conveniences. GUI thread only.
#include "common/Vantorell.h"
#include "ui/kit/Animator.h"
#include "core/FileUtils.h"
#include "ui/kit/Images.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsColorizeEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>

#include <cxxabi.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

class QAbstractSlider;
class QLayout;

namespace vantorell {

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
    inline static const Palette Hot{QColor(153, 48, 0), QColor(186, 55, 0), QColor(221, 66, 0),
                                    QColor(255, 76, 0), QColor(153, 120, 107)};
};

// Runs an event handler: a failure inside is logged and the event loop goes on.
template <typename F>
void underGuard(F &&f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
        try {
            logException(std::current_exception());
        } catch (...) {
        }
    }
}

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
void animateEffectColor(QWidget *widget, const QColor &target);
// The button column of the colour rules, from the button's current state.
void _animateButtonColor(QAbstractButton *button, bool hot = false, bool selected = false);

// A resource picture as a style sheet url() argument. Absolute paths pass as they are.
QString styleSheetPicture(const QString &picture);

class Label : public QLabel {
    Q_OBJECT
public:
    explicit Label(QWidget *parent = nullptr, Qt::WindowFlags f = {});
    explicit Label(const QString &text, QWidget *parent = nullptr, Qt::WindowFlags f = {});

    // When set, the text is painted elided to the contents width.
    bool isElided = false;
    Qt::TextElideMode elide_mode = Qt::ElideRight;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void init();
};

class BoldLabel : public QLabel {
    Q_OBJECT
public:
    explicit BoldLabel(QWidget *parent = nullptr, Qt::WindowFlags f = {});
    explicit BoldLabel(const QString &text, QWidget *parent = nullptr, Qt::WindowFlags f = {});
};

// Runs the base class's handling of an event, then the colour change, but
// only if the base's handling (a click handler, say) left the widget alive.
template <typename Base, typename Animate>
void afterBase(QObject *self, Base base, Animate animate) {
    underGuard([&] {
        QPointer<QObject> alive(self);
        base();
        if (alive) animate();
    });
}

// The kit's buttons share one behaviour: the colour glides to the state of
// the control on enter and leave (before the base handles the event), and on
// press, release and enabling (after it).
template <class Base>
class KitButton : public Base {
public:
    using Base::Base;
    // Starts the glide to the colour the current state calls for.
    virtual void animateColor() { _animateButtonColor(this); }

protected:
    void enterEvent(QEvent *e) override {
        underGuard([&] {
            animateColor();
            Base::enterEvent(e);
        });
    }
    void leaveEvent(QEvent *e) override {
        underGuard([&] {
            animateColor();
            Base::leaveEvent(e);
        });
    }
    void mousePressEvent(QMouseEvent *e) override {
        afterBase(this, [&] { Base::mousePressEvent(e); }, [this] { animateColor(); });
    }
    void mouseReleaseEvent(QMouseEvent *e) override {
        afterBase(this, [&] { Base::mouseReleaseEvent(e); }, [this] { animateColor(); });
    }
    // Qt sends EnabledChange only when the state really changed.
    void changeEvent(QEvent *e) override {
        afterBase(this, [&] { Base::changeEvent(e); },
                  [this, e] {
                      if (e->type() == QEvent::EnabledChange) animateColor();
                  });
    }
};

class PushButton : public KitButton<QPushButton> {
    Q_OBJECT
    Q_PROPERTY(bool isHot READ isHot WRITE setIsHot)
    Q_PROPERTY(bool isSelected READ isSelected WRITE setIsSelected)
public:
    explicit PushButton(QWidget *parent = nullptr);
    explicit PushButton(const QString &text, QWidget *parent = nullptr);
    PushButton(const QIcon &icon, const QString &text, QWidget *parent = nullptr);

    bool isHot() const { return hot_; }
    void setIsHot(bool hot);
    bool isSelected() const { return selected_; }
    void setIsSelected(bool selected);
    void animateColor() override;

private:
    void init();
    bool hot_ = false;
    bool selected_ = false;
};

class RadioButton : public KitButton<QRadioButton> {
    Q_OBJECT
public:
    explicit RadioButton(QWidget *parent = nullptr);
    explicit RadioButton(const QString &text, QWidget *parent = nullptr);

private:
    void init();
};

class CheckBox : public KitButton<QCheckBox> {
    Q_OBJECT
public:
    explicit CheckBox(QWidget *parent = nullptr);
    explicit CheckBox(const QString &text, QWidget *parent = nullptr);

private:
    void init();
};

// A picture button of fixed size that lights up under the pointer.
class IconButton : public QPushButton {
    Q_OBJECT
public:
    // picture: a resource name ("images/quit.png") or an absolute path.
    IconButton(int width, int height, const QString &picture, QWidget *parent = nullptr);
    void animateStrength();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString picturePath_;
    QPixmap drawn_;  // the picture at the size last painted
};

class SmoothSlider;

class TableWidget : public QTableWidget {
    Q_OBJECT
public:
    explicit TableWidget(QWidget *parent = nullptr);
    TableWidget(int rows, int columns, QWidget *parent = nullptr);

    SmoothSlider *horizontalSmoothScroller = nullptr;
    SmoothSlider *verticalSmoothScroller = nullptr;
    // When set, context-menu requests go here; otherwise they go on to the parent.
    std::function<void(QContextMenuEvent *)> onContextMenu;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void init();
};

class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(QWidget *parent = nullptr);
    explicit LineEdit(const QString &text, QWidget *parent = nullptr);
    void animateColor();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void init();
};

class Slider : public QSlider {
    Q_OBJECT
public:
    explicit Slider(QWidget *parent = nullptr);
    explicit Slider(Qt::Orientation orientation, QWidget *parent = nullptr);
    void animateColor();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void init();
};

class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget *parent = nullptr);
    void animateColor();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
};

class Menu : public QMenu {
    Q_OBJECT
public:
    explicit Menu(QWidget *parent = nullptr);
    explicit Menu(const QString &title, QWidget *parent = nullptr);
    // An entry whose activation calls the callback (under the guard).
    QAction *addBasicAction(const QString &text, const QString &tooltip, std::function<void()> callback);
};

// A vertically scrolling area with a transparent container for content.
class VScrollArea : public QScrollArea {
    Q_OBJECT
public:
    // Non-zero sizes are fixed. The container gets layoutToUse, or a vertical
    // box layout when none is given.
    explicit VScrollArea(int width = 0, int height = 0, QLayout *layoutToUse = nullptr, QWidget *parent = nullptr);

    SmoothSlider *smoothScroller = nullptr;
    QWidget *container = nullptr;
    // Where callers put the content (hides QWidget::layout on purpose).
    QLayout *layout = nullptr;
};

class HorizontalLine : public QFrame {
    Q_OBJECT
public:
    explicit HorizontalLine(int lineWidth = 1, const QString &color = {}, QWidget *parent = nullptr);
};

class VerticalLine : public QFrame {
    Q_OBJECT
public:
    explicit VerticalLine(int lineWidth = 1, const QString &color = {}, QWidget *parent = nullptr);
};

// Eases a slider or scroll bar toward where each user action would have put it.
class SmoothSlider : public QObject {
    Q_OBJECT
public:
    explicit SmoothSlider(QAbstractSlider *slider);

    QAbstractSlider *slider() const { return slider_; }
    QTimer timer;
    int position = 0;           // where the slider is
    int destination = 0;        // where the last action wanted it
    double realPosition = 0.0;  // the eased position

    void onAction(int action);
    // One step of the glide (a timer tick).
    void update();

private:
    QAbstractSlider *slider_;
};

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

// Message boxes. The box is built by makeMessageBox; messageBox shows it
// modally and returns the code of the button pressed.
std::unique_ptr<QMessageBox> makeMessageBox(const QString &title, QString text,
                                            QMessageBox::Icon icon = QMessageBox::Information,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::Ok,
                                            bool richText = false, int minWidth = 0);
int messageBox(const QString &title, const QString &text, QMessageBox::Icon icon = QMessageBox::Information,
               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
               QMessageBox::StandardButton defaultButton = QMessageBox::Ok, bool richText = false,
               int minWidth = 0);
void errorBox(const QString &title, const QString &text, bool richText = false, int minWidth = 0);

// Qt conveniences.
// Re-applies style-sheet rules that select on dynamic properties.
void restyleAfterPropertyChange(QWidget *widget);
// Empties the layout, last item first. Widgets are hidden, detached and
// deleted later; nested layouts are emptied and deleted.
void clearLayout(QLayout *layout);
std::optional<QRect> calculateBoundingRect(const QList<QWidget *> &widgets);
// Accepts between minimum and maximum decimal digits and nothing else.
QRegularExpressionValidator *digitValidator(int minimum, int maximum, QObject *parent = nullptr);

std::string demangledTypeName(const char *mangled);
// The run-time type of the value, for log and error texts.
template <typename T>
std::string type_name(const T &value) {
    return demangledTypeName(typeid(value).name());
}

}  // namespace vantorell
