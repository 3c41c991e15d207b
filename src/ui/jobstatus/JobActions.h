#pragma once
// What the action menu of the job table does: each action confirms where it
// must, asks the farm off the GUI thread with the wait cursor showing, logs
// its attempt and outcome and says in a box why a failure happened.
#include "jobs/JobActionRules.h"
#include "tractor/TractorInterface.h"
#include "ui/kit/KitParts.h"

#include <QMessageBox>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QWidget;

namespace vantorell {

class AgentState;

class JobActions : public QObject {
    Q_OBJECT
public:
    JobActions(QWidget *owner, TractorInterface &farm, AgentState &state, KitParts kit);

    // The jobs are copies: the table may refresh while a request runs.
    void run(JobAction action, const std::vector<Job> &jobs);

    void showLogs(const Job &job);
    void openOutputFolder(const Job &job);
    void cancel(const std::vector<Job> &jobs);
    void redirect(const Job &job);
    void changePower(const std::vector<Job> &jobs);
    void changeBudget(const Job &job);
    void holdOrUnhold(const std::vector<Job> &jobs);
    void resubmit(const Job &job);

    // The output folder dialog (replaced by tests).
    std::function<QString(QWidget *parent, const QString &title, const QString &start)> chooseFolder;
    // Farm answers in flight.
    int busy() const { return busy_; }
    ~JobActions() override;

signals:
    void resubmitSelected(const vantorell::PluginJob &job);
    // The farm changed a job: refresh soon.
    void changed();
    // A redirect succeeded: the row's output folder is the new one.
    void redirected(const std::string &name, const std::string &folder);
    // An action went through: a short line for the status line.
    void confirmed(const QString &text);

private:
    int ask(const QString &text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton defaultButton, bool rich = false);
    void fail(const QString &text);
    // Sends `request` with the wait cursor shown; `done` gets the answer.
    template <typename R, typename F>
    void askFarm(R request, F done);

    QWidget *owner_;
    TractorInterface &farm_;
    AgentState &state_;
    const KitParts kit_;
    int busy_ = 0;
};

}  // namespace vantorell
