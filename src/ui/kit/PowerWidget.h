#pragma once
// The power chooser (job status and submit tabs): a slider over the farm's power levels with the power,
// its price rate and the range in which the farm runs jobs now.
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QSlider;

namespace vantorell {

class Animator;

class PowerWidget : public QWidget {
    Q_OBJECT
public:
    // ownTheme: the kit's look, its slider gliding on that animator; null: plain Qt controls.
    PowerWidget(QWidget *parent, double power, bool isCpu = true, const std::optional<QString> &footnote = {},
                Animator *ownTheme = nullptr);

    double power() const;
    void setPower(double power);
    int rateIndex() const { return rateIndex_; }
    void setRateIndex(int index);
    bool isCpu() const { return isCpu_; }
    void setIsCpu(bool cpu);
    void set_running_range(double low, double high);
    void update_footnote(const QString &text);

    QSlider *slider() const { return slider_; }
    QString powerText() const;
    QString rateText() const;
    QString runningText() const;  // empty when hidden
    std::string toString() const;

signals:
    void on_value_changed(double power);

private:
    void refreshTexts();

    QSlider *slider_;
    QLabel *power_;
    QLabel *rate_;
    QLabel *running_;
    QLabel *footnote_;
    int rateIndex_ = 0;
    bool isCpu_ = true;
};

}  // namespace vantorell
