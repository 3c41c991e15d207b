#pragma once
// The kit's buttons: push, radio and check buttons whose colour glides with
// their state, and picture buttons that light up under the pointer.
#include "common/Vantorell.h"
#include "ui/kit/Colors.h"
#include <QCheckBox>
#include <QEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <utility>

namespace vantorell {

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
// press, release and enabling (after it). The glides run on `animator`,
// which outlives the button.
template <class Base>
class KitButton : public Base {
public:
    template <typename... Args>
    explicit KitButton(Animator &animator, Args &&...args) : Base(std::forward<Args>(args)...), animator_(animator) {}
    // Starts the glide to the colour the current state calls for.
    virtual void animateColor() { animateButtonColor(animator_, this); }

protected:
    Animator &animator_;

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
        afterBase(
            this, [&] { Base::mousePressEvent(e); }, [this] { animateColor(); });
    }
    void mouseReleaseEvent(QMouseEvent *e) override {
        afterBase(
            this, [&] { Base::mouseReleaseEvent(e); }, [this] { animateColor(); });
    }
    // Qt sends EnabledChange only when the state really changed.
    void changeEvent(QEvent *e) override {
        afterBase(
            this, [&] { Base::changeEvent(e); },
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
    explicit PushButton(Animator &animator, QWidget *parent = nullptr);
    PushButton(Animator &animator, const QString &text, QWidget *parent = nullptr);
    PushButton(Animator &animator, const QIcon &icon, const QString &text, QWidget *parent = nullptr);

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
    explicit RadioButton(Animator &animator, QWidget *parent = nullptr);
    RadioButton(Animator &animator, const QString &text, QWidget *parent = nullptr);

private:
    void init();
};

class CheckBox : public KitButton<QCheckBox> {
    Q_OBJECT
public:
    explicit CheckBox(Animator &animator, QWidget *parent = nullptr);
    CheckBox(Animator &animator, const QString &text, QWidget *parent = nullptr);

private:
    void init();
};

// A picture button of fixed size that lights up under the pointer.
class IconButton : public QPushButton {
    Q_OBJECT
public:
    // picture: a resource name ("images/quit.png") or an absolute path.
    IconButton(Animator &animator, int width, int height, const QString &picture, QWidget *parent = nullptr);
    void animateStrength();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Animator &animator_;
    QString picturePath_;
    QPixmap drawn_;  // the picture at the size last painted
};

}  // namespace vantorell
