#include "ui/jobstatus/JobLogsPopup.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace vantorell {

JobLogsPopup::JobLogsPopup(QWidget *parent, const QString &name) : QDialog(parent), jobName(name) {
    setWindowTitle("Vantorell Agent");
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(QStringLiteral("Logs of job %1\n\nThe job logs window is not built yet in this version of the agent.")
                       .arg(name)));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace vantorell
