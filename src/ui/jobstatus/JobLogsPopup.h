#pragma once
// The render logs of a job's running slices, one tab per slice, as the farm
// returns them. Remembers its place and size.
#include "tractor/TractorInterface.h"

#include <QDialog>
#include <QString>

class QTabWidget;

namespace vantorell {

class JobLogsPopup : public QDialog {
    Q_OBJECT
public:
    // Builds the popup and asks the farm; the caller then runs it modally.
    JobLogsPopup(QWidget *parent, const QString &jobName, TractorInterface *farm = nullptr);
    ~JobLogsPopup() override;
    const QString jobName;

    QTabWidget *tabs() const { return tabs_; }
    // The farm's answer (tests too).
    void take(const FarmResult<request::SliceLogs::Reply> &logs);
    bool listening() const { return listening_; }

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void done(int result) override;

private:
    void showMessage(const QString &text);
    void storeGeometry();
    void stopListening();

    QTabWidget *tabs_;
    bool listening_ = true;
    bool restoring_ = true;
};

}  // namespace vantorell
