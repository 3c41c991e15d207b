#pragma once
// The power chooser: a slider over the farm's power levels with the power,
// its price rate, the range the farm currently runs jobs in and a footnote.
#include "ui/kit/Kit.h"

#include <optional>

class QSlider;

namespace vantorell {

class SubmitPowerWidget : public QWidget {
    Q_OBJECT
public:
    SubmitPowerWidget(QWidget *parent, double power, bool is_cpu = true, const QString &footnote = {},
                bool own_theme = false);

    double power() const;
    // Moves the slider to the level nearest to the value.
    void setPower(double power);
    int rate_index() const { return rateIndex_; }
    void set_rate_index(int index);
    bool is_cpu() const { return isCpu_; }
    void set_is_cpu(bool cpu);
    void set_running_range(double low, double high);
    void update_footnote(const QString &text);
    // "SubmitPowerWidget(is_cpu=..., rate_index=..., level=i/n, power=...)".
    QString toString() const;

    QSlider *slider = nullptr;
    QLabel *powerLabel = nullptr;
    QLabel *rateLabel = nullptr;
    QLabel *runningLabel = nullptr;
    QLabel *footnoteLabel = nullptr;

signals:
    void on_value_changed(double power);

private:
    void refreshTexts();

    int rateIndex_ = 0;
    bool isCpu_ = true;
};

}  // namespace vantorell
