#pragma once
// The render logs of a job's running slices, one tab per slice. While open it
// follows them: the farm is asked again every few seconds, each tab keeps its
// place unless it was at the end, where it follows the new lines. A find
// field searches the shown log; the log can be copied or saved. Remembers
// its place and size.
#include "core/Clock.h"
#include "tractor/TractorInterface.h"
#include "ui/kit/KitParts.h"

#include <QDialog>
#include <QString>
#include <QTime>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QTabWidget;

namespace vantorell {

class LineEdit;

class JobLogsPopup : public QDialog {
    Q_OBJECT
public:
    // Builds the popup and asks the farm; the caller then runs it modally.
    JobLogsPopup(QWidget *parent, const QString &jobName, TractorInterface &farm, KitParts kit,
                 std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());
    ~JobLogsPopup() override;
    const QString jobName;

    QTabWidget *tabs() const { return tabs_; }
    // The farm's answer (tests too).
    void take(const FarmResult<request::SliceLogs::Reply> &logs);
    bool listening() const { return listening_; }
    // Answers taken so far (the first fills the tabs).
    int answers() const { return answers_; }
    // Milliseconds between looks at the logs while open.
    void setRefreshInterval(int ms) { refreshMs_ = ms; }
    // The log shown, its find field, and the quiet line under it.
    QPlainTextEdit *currentLog() const;
    LineEdit *findField() const { return find_; }
    QLabel *statusLine() const { return status_; }
    // Moves to the next place the find field's text occurs (wrapping);
    // false when the log does not hold it.
    bool findNext();
    void copyLog();
    void saveLog();

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void done(int result) override;

private:
    void ask();
    void showMessage(const QString &text);
    void showLogs(const request::SliceLogs::Reply &logs);
    void storeGeometry();
    void stopListening();

    TractorInterface &farm_;
    const KitParts kit_;
    QTabWidget *tabs_;
    LineEdit *find_;
    QLabel *status_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<ClockTimer> refresh_;
    int refreshMs_;
    QTime lastUpdated_;
    bool asking_ = false;
    int answers_ = 0;
    bool listening_ = true;
    bool restoring_ = true;
};

}  // namespace vantorell
