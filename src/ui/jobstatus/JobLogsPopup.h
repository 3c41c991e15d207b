#pragma once
// The render logs of one job. Not built yet: a dialog that says so.
#include <QDialog>
#include <QString>

namespace vantorell {

class JobLogsPopup : public QDialog {
    Q_OBJECT
public:
    JobLogsPopup(QWidget *parent, const QString &jobName);
    const QString jobName;
};

}  // namespace vantorell
