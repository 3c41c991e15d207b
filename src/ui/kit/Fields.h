/*
 * Declares three Qt input controls that recolour themselves as their state changes. The protected
 * overrides pass events on to the Qt base class and call animateColor(), so a subclass that
 * overrides one must call it in turn or lose the recolouring.
 */
#pragma once
// Input controls: line edit, slider and combo box in the kit's colours.
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>

namespace vantorell {

class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(QWidget *parent = nullptr);
    explicit LineEdit(const QString &text, QWidget *parent = nullptr);
    // Public, so it can also be called from outside when a flag changes without one of the events
    // below.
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

// Unlike LineEdit, it ignores focus, but also switches its cursor between an open and a closed
// hand.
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

}  // namespace vantorell
