#pragma once
// Input controls: line edit, slider and combo box in the kit's colours.
#include "ui/kit/Colors.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSlider>

namespace vantorell {

class Animator;

// Each glides its colour on `animator`, which outlives it.
class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(Animator &animator, QWidget *parent = nullptr);
    LineEdit(Animator &animator, const QString &text, QWidget *parent = nullptr);
    void animateColor();
    // A field whose value is refused shows in the hot colours until fixed.
    void setProblem(bool problem);
    bool hasProblem() const { return problem_; }
    // The colour a field settles on. Focus keeps white text readable (at
    // least 4.5:1); the white ring around the field says where it is.
    static QColor restingColor(bool problem, ColorState state);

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
    Animator &animator_;
    bool problem_ = false;
};

class Slider : public QSlider {
    Q_OBJECT
public:
    explicit Slider(Animator &animator, QWidget *parent = nullptr);
    Slider(Animator &animator, Qt::Orientation orientation, QWidget *parent = nullptr);
    void animateColor();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void init();
    Animator &animator_;
};

class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(Animator &animator, QWidget *parent = nullptr);
    void animateColor();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Animator &animator_;
};

}  // namespace vantorell
