#pragma once
// The night-mode veil over the whole window.
#include <QColor>
#include <QWidget>

namespace vantorell {

// Dims the whole window; every mouse event passes through it.
class NightMode : public QWidget {
    Q_OBJECT
public:
    explicit NightMode(QWidget *parent = nullptr);
    int intensity() const { return intensity_; }
    void setIntensity(int intensity);
    // The veil's colour for an intensity of 0 to 10.
    static QColor veilColor(int intensity);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int intensity_ = 0;
};

}  // namespace vantorell
