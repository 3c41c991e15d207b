/*
 * Lets the user choose a power level with a slider whose value is an index into the table from
 * powerLevels(). The slider is the only place where the choice is kept: power() and the label
 * texts are worked out from it on demand. A move of the slider refreshes the texts first and emits
 * on_value_changed afterwards, so listeners find labels that already match. Changing the rate
 * index or the CPU flag runs the same refresh but emits nothing.
 */
#include "ui/submit/SubmitPowerWidget.h"

#include "common/PowerLevels.h"

#include <QGridLayout>
#include <QMouseEvent>

#include <fmt/format.h>

namespace vantorell {

namespace {

// A plain slider shows an open hand, and a closed one while held.
class HandSlider : public QSlider {
public:
    HandSlider() : QSlider(Qt::Horizontal) { setCursor(Qt::OpenHandCursor); }

protected:
    void mousePressEvent(QMouseEvent *e) override {
        setCursor(Qt::ClosedHandCursor);
        QSlider::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent *e) override {
        setCursor(Qt::OpenHandCursor);
        QSlider::mouseReleaseEvent(e);
    }
};

// Derived from the widget's own font, so a 9 pt font gives 8 pt italics.
QFont noteFont(const QWidget *w) {
    QFont f = w->font();
    f.setItalic(true);
    f.setPointSizeF(f.pointSizeF() - 1);
    return f;
}

}  // namespace

SubmitPowerWidget::SubmitPowerWidget(QWidget *parent, double power, bool is_cpu, const QString &footnote, bool own_theme)
    : QWidget(parent), isCpu_(is_cpu) {
    const auto table = powerLevels();
    if (own_theme) slider = new Slider(Qt::Horizontal);
    else slider = new HandSlider;
    // Slider values are table indexes, so ten levels give 0 to 9. An empty table collapses the
    // range to 0, which power() and refreshTexts() catch with their bounds checks.
    slider->setRange(0, int(table->size()) - 1);
    slider->setPageStep(4);
    auto label = [&](bool themed) -> QLabel * { return themed ? new Label : new QLabel; };
    powerLabel = label(own_theme);
    rateLabel = label(own_theme);
    runningLabel = label(own_theme);
    footnoteLabel = label(own_theme);
    runningLabel->setFont(noteFont(this));
    footnoteLabel->setFont(noteFont(this));
    rateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footnoteLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footnoteLabel->setWordWrap(true);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(2);
    grid->addWidget(slider, 0, 0, 1, 2);
    grid->addWidget(powerLabel, 1, 0);
    grid->addWidget(rateLabel, 1, 1);
    grid->addWidget(runningLabel, 2, 0);
    grid->addWidget(footnoteLabel, 2, 1);
    runningLabel->hide();
    update_footnote(footnote);
    // The signal is connected only after this, so choosing the initial level emits nothing. It is
    // also why refreshTexts() has to be called by hand.
    setPower(power);
    refreshTexts();
    connect(slider, &QSlider::valueChanged, this, [this] {
        underGuard([&] {
            refreshTexts();
            emit on_value_changed(this->power());
        });
    });
}

double SubmitPowerWidget::power() const {
    const auto table = powerLevels();
    const int i = slider->value();
    // The table is fetched anew on each call while the slider's range was set once in the
    // constructor, so the index is checked again.
    if (i < 0 || i >= int(table->size())) return 0.0;
    return (*table)[std::size_t(i)].power;
}

// If the power maps to the level already chosen, the slider's value does not change and
// on_value_changed is not emitted.
void SubmitPowerWidget::setPower(double power) { slider->setValue(find_powerlevelindex_by_power(power)); }

void SubmitPowerWidget::set_rate_index(int index) {
    if (index == rateIndex_) return;
    rateIndex_ = index;
    refreshTexts();
}

void SubmitPowerWidget::set_is_cpu(bool cpu) {
    if (cpu == isCpu_) return;
    isCpu_ = cpu;
    refreshTexts();
}

void SubmitPowerWidget::set_running_range(double low, double high) {
    // A zero at either end means there is no range to show: (0, 12) hides the line, (8, 12) shows
    // "8.0 to 12.0".
    if (low != 0 && high != 0) {
        runningLabel->setText(
            QString::fromStdString(fmt::format("The farm is currently running jobs in the power range {:.1f} to {:.1f}",
                                               low, high)));
        runningLabel->show();
    } else {
        runningLabel->hide();
    }
}

void SubmitPowerWidget::update_footnote(const QString &text) {
    footnoteLabel->setText(text);
    footnoteLabel->setVisible(!text.isEmpty());
}

QString SubmitPowerWidget::toString() const {
    // The level is zero-based but the maximum is turned into a count: value 3 of a 0 to 9 slider
    // prints level=3/10.
    return QString::fromStdString(fmt::format("SubmitPowerWidget(is_cpu={}, rate_index={}, level={}/{}, power={})",
                                              isCpu_ ? "True" : "False", rateIndex_, slider->value(),
                                              slider->maximum() + 1, power()));
}

void SubmitPowerWidget::refreshTexts() {
    const auto table = powerLevels();
    const int i = slider->value();
    // set_rate_index() stores whatever it is given; an index outside 0 to 6 ends here and blanks
    // both labels.
    if (i < 0 || i >= int(table->size()) || rateIndex_ < 0 || rateIndex_ >= 7) {
        powerLabel->clear();
        rateLabel->clear();
        return;
    }
    const PowerLevel &level = (*table)[std::size_t(i)];
    powerLabel->setText(QString::fromStdString(fmt::format("Power: {:3.1f}", level.power)));
    rateLabel->setText(QString::fromStdString(fmt::format("Rate: ${:5.4f}/{}", level.rates[std::size_t(rateIndex_)],
                                                          isCpu_ ? "ghz-hr" : "octbnchpts-hr")));
}

}  // namespace vantorell
