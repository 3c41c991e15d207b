#pragma once
// The dark soft-edged box behind a drop-down panel.
#include <QColor>
#include <QRect>
#include <QWidget>

class QLayout;

namespace vantorell {

// Holds a drop-down panel over a dark soft-edged box.
class ShadowContainer : public QWidget {
    Q_OBJECT
public:
    explicit ShadowContainer(QWidget *parent = nullptr);
    // What the panel's box is filled with; its edges fade into the window.
    inline static const QColor PanelColor{18, 21, 26};
    QLayout *innerLayout = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect lastGeometry_;
};

}  // namespace vantorell
