/*
 * Callers run the dialog and then read the choice from chooser(), which must happen while the
 * dialog still exists because the dialog owns that widget.
 */
#pragma once
// Chooses a new power for the selected jobs.
#include "jobs/Job.h"
#include "ui/kit/PowerWidget.h"

#include <QDialog>

#include <vector>

class QLabel;

namespace vantorell {

class ChangePowerDialog : public QDialog {
    Q_OBJECT
public:
    ChangePowerDialog(QWidget *parent, const std::vector<const Job *> &jobs);
    PowerWidget *chooser() const { return chooser_; }
    QLabel *label() const { return label_; }
    bool isCpu() const { return isCpu_; }

private:
    PowerWidget *chooser_;
    QLabel *label_;
    // Taken from the strongest job, not checked against the others.
    bool isCpu_ = true;
};

}  // namespace vantorell
