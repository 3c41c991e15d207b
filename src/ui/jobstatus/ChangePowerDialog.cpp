/*
 * Offers one new power for several jobs, starting the chooser from the strongest of them; it
 * changes no job itself, so the caller reads chooser() after the dialog is accepted.
 */
#include "ui/jobstatus/ChangePowerDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantorell {

// The job pointers are used only during construction and none is kept. An empty list is allowed
// and starts at power 0 in CPU mode.
ChangePowerDialog::ChangePowerDialog(QWidget *parent, const std::vector<const Job *> &jobs) : QDialog(parent) {
    setWindowTitle("Vantorell");
    bool anyAuto = false;
    QStringList names;
    const Job *strongest = nullptr;
    for (const Job *j : jobs) {
        anyAuto = anyAuto || j->autopower().value_or(0) != 0;
        names << QString::fromStdString(j->jobname().value_or(""));
        // The comparison is strict, so the first of equals wins: with powers of none, 4, 7 and 7,
        // the third job is chosen.
        if (!strongest || j->power().value_or(0) > strongest->power().value_or(0)) strongest = j;
    }
    // Jobs without a power yet start at the lowest level.
    isCpu_ = strongest ? strongest->isCPU() : true;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    label_ = new QLabel(QString("Select the new power%1 for:\n")
                            .arg(anyAuto ? " (note that this will disable auto-power)" : "") +
                        names.join('\n'));
    layout->addWidget(label_);
    chooser_ = new PowerWidget(this, strongest ? strongest->power().value_or(0) : 0, isCpu_);
    // The rate index comes from the same job as the power, and without one the chooser keeps its
    // own.
    if (strongest && strongest->rateindex()) chooser_->setRateIndex(int(*strongest->rateindex()));
    chooser_->setMinimumWidth(420);
    layout->addWidget(chooser_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton("Cancel");
    auto *ok = new QPushButton("Ok");
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace vantorell
