/*
 * Shows a slider whose positions are indexes into the power level table, with labels for the
 * chosen power, its rate, the running range and a footnote. The slider's value and the rate index
 * are the state, and refreshTexts derives the power and rate texts from them and the table. A move
 * of the slider, by hand or through setPower, refreshes the texts first and then emits
 * on_value_changed.
 */
#include "ui/kit/PowerWidget.h"

#include "common/PowerLevels.h"
#include "ui/kit/Kit.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>

#include <fmt/format.h>

namespace vantorell {

namespace {

// A plain slider showing an open hand, closed while held.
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

QLabel *smallItalic(QLabel *label) {
    QFont f = label->font();
    f.setItalic(true);
    // One point smaller than the label's font but never below 6: 9 becomes 8, while 6.5 becomes 6.
    f.setPointSizeF(std::max(6.0, f.pointSizeF() - 1));
    label->setFont(f);
    return label;
}

}  // namespace

PowerWidget::PowerWidget(QWidget *parent, double power, bool isCpu, const std::optional<QString> &footnote,
                         Animator *ownTheme)
    : QWidget(parent), isCpu_(isCpu) {
    // Both branches must yield a QSlider pointer, hence the cast. The slider has no parent yet;
    // adding it to the grid gives it one.
    slider_ = ownTheme ? static_cast<QSlider *>(new Slider(*ownTheme, Qt::Horizontal)) : new HandSlider;
    auto label = [ownTheme = ownTheme != nullptr](Qt::Alignment a) {
        QLabel *l = ownTheme ? static_cast<QLabel *>(new Label) : new QLabel;
        l->setAlignment(a | Qt::AlignVCenter);
        return l;
    };
    power_ = label(Qt::AlignLeft);
    rate_ = label(Qt::AlignRight);
    running_ = smallItalic(label(Qt::AlignLeft));
    footnote_ = smallItalic(label(Qt::AlignRight));
    running_->hide();
    footnote_->hide();
    footnote_->setWordWrap(true);
    const auto levels = powerLevels();
    // The range is set only here, while the table is fetched anew on each later use, so readers
    // check the index against the current size. With an empty table Qt raises the maximum to 0,
    // and that check then fails for index 0.
    slider_->setRange(0, int(levels->size()) - 1);
    slider_->setPageStep(4);
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(2);
    grid->addWidget(slider_, 0, 0, 1, 2);
    grid->addWidget(power_, 1, 0);
    grid->addWidget(rate_, 1, 1);
    // Own rows across the width: the running range is a long sentence.
    running_->setWordWrap(true);
    grid->addWidget(running_, 2, 0, 1, 2);
    grid->addWidget(footnote_, 3, 0, 1, 2);
    // Set before valueChanged is connected, so construction emits no on_value_changed; the texts
    // therefore need the explicit refresh below.
    setPower(power);
    if (footnote) update_footnote(*footnote);
    refreshTexts();
    // Texts come first, so a listener that reads powerText or rateText sees the new level. Setting
    // the index the slider already has emits nothing.
    connect(slider_, &QSlider::valueChanged, this, [this] {
        underGuard([&] {
            refreshTexts();
            emit on_value_changed(this->power());
        });
    });
}

// Returns 0 when the slider's index has no entry in the table.
double PowerWidget::power() const {
    const auto levels = powerLevels();
    const int i = slider_->value();
    return i >= 0 && i < int(levels->size()) ? (*levels)[size_t(i)].power : 0;
}

void PowerWidget::setPower(double power) { slider_->setValue(find_powerlevelindex_by_power(power)); }

void PowerWidget::setRateIndex(int index) {
    if (index == rateIndex_) return;
    rateIndex_ = index;
    refreshTexts();
}

void PowerWidget::setIsCpu(bool cpu) {
    if (cpu == isCpu_) return;
    isCpu_ = cpu;
    refreshTexts();
}

// Zero at either end means there is no range to show, so (0, 5) hides the line just as (0, 0)
// does.
void PowerWidget::set_running_range(double low, double high) {
    if (low != 0 && high != 0) {
        running_->setText(QString::fromStdString(
            fmt::format("The farm is currently running jobs in the power range {:.1f} to {:.1f}", low, high)));
        running_->show();
    } else {
        running_->clear();
        running_->hide();
    }
}

void PowerWidget::update_footnote(const QString &text) {
    footnote_->setText(text);
    footnote_->setVisible(!text.isEmpty());
}

QString PowerWidget::powerText() const { return power_->text(); }
QString PowerWidget::rateText() const { return rate_->text(); }
// isHidden reports an explicit hide, so the text can be read even before the window itself is
// shown.
QString PowerWidget::runningText() const { return running_->isHidden() ? QString() : running_->text(); }

void PowerWidget::refreshTexts() {
    const auto levels = powerLevels();
    const int i = slider_->value();
    // setRateIndex accepts any number; one outside 0 to 6 blanks both labels here instead of
    // reading past the rates.
    if (i < 0 || i >= int(levels->size()) || rateIndex_ < 0 || rateIndex_ >= 7) {
        power_->clear();
        rate_->clear();
        return;
    }
    const PowerLevel &level = (*levels)[size_t(i)];
    // A level of power 5 with a rate of 0.0123 reads "Power: 5.0" and, for a CPU, "Rate:
    // $0.0123/ghz-hr".
    power_->setText(QString::fromStdString(fmt::format("Power: {:3.1f}", level.power)));
    rate_->setText(QString::fromStdString(
        fmt::format("Rate: ${:5.4f}/{}", level.rates[size_t(rateIndex_)], isCpu_ ? "ghz-hr" : "octbnchpts-hr")));
}

// The level is the zero-based index over the number of positions, so the top of ten prints as
// 9/10.
std::string PowerWidget::toString() const {
    return fmt::format("PowerWidget(is_cpu={}, rate_index={}, level={}/{}, power={})", isCpu_ ? "True" : "False",
                       rateIndex_, slider_->value(), slider_->maximum() + 1, power());
}

}  // namespace vantorell
