#include "ui/jobstatus/JobActions.h"

#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/WorkQueue.h"
#include "jobs/JobQueue.h"
#include "ui/kit/Desktop.h"
#include "ui/jobstatus/ChangeBudgetDialog.h"
#include "ui/jobstatus/ChangePowerDialog.h"
#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/kit/Kit.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

namespace vantorell {

namespace {

std::vector<std::string> namesOf(const std::vector<Job> &jobs) {
    std::vector<std::string> names;
    // A job without a name still gets an entry, an empty one, so the result has as many entries as
    // there are jobs.
    for (const Job &j : jobs) names.push_back(j.jobname().value_or(""));
    return names;
}

std::string joined(const std::vector<std::string> &names, const char *separator = ", ") {
    std::string out;
    for (const auto &n : names) out += (out.empty() ? "" : separator) + n;
    return out;
}

QString q(const std::string &s) { return QString::fromStdString(s); }

// Broken headless plug-in jobs live only in the local queue.
bool isLocalPluginJob(const std::string &name) { return name.rfind("plugin", 0) == 0; }

}  // namespace

JobActions::JobActions(QWidget *owner, TractorInterface &farm, AgentState &state, KitParts kit)
    : QObject(owner), owner_(owner), farm_(farm), state_(state), kit_(kit) {
    chooseFolder = [](QWidget *parent, const QString &title, const QString &start) {
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
}

int JobActions::ask(const QString &text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton, bool rich) {
    auto box = makeMessageBox("Vantorell", text, icon, buttons, defaultButton, rich);
    return showKitBox(kit_, *box);
}

void JobActions::fail(const QString &text) {
    auto box = makeMessageBox("Vantorell Agent", text, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, true);
    showKitBox(kit_, *box);
}

JobActions::~JobActions() {
    // Answers still on their way will not come here: their cursors go now.
    for (; busy_ > 0; --busy_) QApplication::restoreOverrideCursor();
}

template <typename R, typename F>
void JobActions::askFarm(R request, F done) {
    ++busy_;
    // Override cursors form a stack, so each set needs exactly one restore. With two requests
    // open, the wait cursor stays until the second answer has come.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    farm_.send(std::move(request), this, [this, done = std::move(done)](FarmResult<typename R::Reply> reply) mutable {
        // Restored first, so any box `done` shows has the normal pointer.
        QApplication::restoreOverrideCursor();
        // Counted down before `done` runs, so the destructor cannot restore this cursor a second
        // time and `done` may itself start another request.
        --busy_;
        done(std::move(reply));
    });
}

void JobActions::run(JobAction action, const std::vector<Job> &jobs) {
    // The handlers below rely on this check, since they call front() without testing. Logs,
    // folder, budget, redirect and resubmit act on the first job alone; the others take the whole
    // selection.
    if (jobs.empty()) return;
    switch (action) {
    case JobAction::ShowLogs: return showLogs(jobs.front());
    case JobAction::OpenOutputFolder: return openOutputFolder(jobs.front());
    case JobAction::ChangePower: return changePower(jobs);
    case JobAction::ChangeBudget: return changeBudget(jobs.front());
    case JobAction::Hold:
    case JobAction::Unhold: return holdOrUnhold(jobs);
    case JobAction::Redirect: return redirect(jobs.front());
    case JobAction::Resubmit: return resubmit(jobs.front());
    case JobAction::Cancel: return cancel(jobs);
    }
}

void JobActions::showLogs(const Job &job) {
    JobLogsPopup popup(owner_, q(job.jobname().value_or("")), farm_, kit_);
    kit_.desktop.execDialog(popup);
}

void JobActions::openOutputFolder(const Job &job) {
    openOrExplain(kit_, QUrl::fromLocalFile(q(job.outputfolder().value_or(""))));
}

void JobActions::cancel(const std::vector<Job> &jobs) {
    const std::string own = state_.bareAgentGuid().value_or("");
    const bool others = std::any_of(jobs.begin(), jobs.end(), [&](const Job &j) { return j.bareAgentGuid() != own; });
    if (others && ask("You are about to cancel job(s) from other accounts. Proceed?", QMessageBox::Question,
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    const auto names = namesOf(jobs);
    QString text = jobs.size() > 1 ? "<b>Are you sure you want to cancel <i>all</i> these jobs?</b>"
                                   : "<b>Are you sure you want to cancel this job?</b>";
    text += "<p>You will be charged for CPU time consumed up to the point of cancellation.<p>";
    QStringList shown;
    for (const auto &n : names) shown << q(n).toHtmlEscaped();
    text += shown.join("<p>");
    if (ask(text, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, true) != QMessageBox::Yes)
        return;
    logf("Attempting to cancel job(s): {}", joined(names));
    std::vector<std::string> local, remote;
    for (const auto &n : names) (isLocalPluginJob(n) ? local : remote).push_back(n);
    const bool several = jobs.size() > 1;
    auto finished = [this, names, several](bool ok) {
        if (!ok) {
            logf("Failed to cancel job(s): {}", joined(names));
            fail(QString(several ? "Failed to cancel selected jobs" : "Failed to cancel selected job") +
                 "<p>The farm did not confirm the cancellation. The job list will show what the farm holds.");
            return;
        }
        logf("Succeeded cancelling job(s): {}", joined(names));
        emit confirmed(q(actionDoneText(JobAction::Cancel, names)));
        emit state_.on_cancelled_here(names);
        emit state_.on_any_os_sleep_related_job_change();
        emit changed();
    };
    auto onFarm = [this, remote, finished] {
        if (remote.empty()) return finished(true);
        askFarm(request::CancelJobs{remote}, [finished](FarmResult<Done> r) { finished(r.ok()); });
    };
    if (local.empty()) return onFarm();
    // The local queue is on disk.
    const std::string queueFolder = folders().ini;
    offGuiThread<bool>(
        this,
        [queueFolder, local] {
            JobQueue queue(queueFolder);
            for (const auto &n : local) queue.remove_broken_headless_plugin_job(n);
            queue.close();
            return true;
        },
        [onFarm, finished](std::optional<bool> ok, std::exception_ptr failure) {
            if (failure) logException(failure);
            if (!ok) return finished(false);
            onFarm();
        });
}

void JobActions::redirect(const Job &job) {
    const std::string name = job.jobname().value_or("");
    QString start;
    try {
        start = q(iniSettings().last_output_folder());
    } catch (...) {
    }
    if (start.isEmpty()) start = QDir::currentPath();
    const QString chosen = chooseFolder(owner_, "Choose new output folder", start);
    if (owner_ && owner_->window()) owner_->window()->activateWindow();
    if (chosen.isEmpty()) return;
    const std::string folder = QDir::toNativeSeparators(chosen).toStdString();
    logf("Attempting to redirect job {} to {}", name, folder);
    askFarm(request::RedirectJob{name, folder}, [this, name, folder](FarmResult<Done> ok) {
        if (!ok) {
            logf("Failed to redirect job {} to {}", name, folder);
            fail("Failed to redirect output folder<p>The farm did not accept the new folder for " +
                 q(name).toHtmlEscaped() + ". Check that you are online and try again.");
            return;
        }
        logf("Succeeded redirecting job {} to {}", name, folder);
        emit confirmed(q(actionDoneText(JobAction::Redirect, {name}, folder)));
        emit redirected(name, folder);
        emit state_.on_any_os_sleep_related_job_change();
        emit changed();
    });
}

void JobActions::changePower(const std::vector<Job> &jobs) {
    std::vector<const Job *> pointers;
    for (const Job &j : jobs) pointers.push_back(&j);
    ChangePowerDialog dialog(owner_, pointers);
    // The running range arrives while the dialog is open; the dialog does not wait for it.
    const bool cpu = dialog.isCpu();
    QPointer<PowerWidget> chooser = dialog.chooser();
    farm_.send(request::FarmLoad{}, dialog.chooser(), [chooser, cpu](FarmResult<request::FarmLoad::Reply> load) {
        if (!chooser || !load) return;
        const ProcessorLoadSummary &s = cpu ? load->first : load->second;
        chooser->set_running_range(s.lowPower.value_or(0), s.highPower.value_or(0));
    });
    if (kit_.desktop.execDialog(dialog) != QDialog::Accepted) return;
    const double power = dialog.chooser()->power();
    const auto names = namesOf(jobs);
    const bool several = jobs.size() > 1;
    logf("Attempting to change job(s) {} to power {}", joined(names), power);
    askFarm(request::ChangePower{names, power}, [this, names, power, several](FarmResult<Done> ok) {
        if (!ok) {
            logf("Failed to change job(s) {} to power {}", joined(names), power);
            fail(QString(several ? "Failed to change selected jobs' powers" : "Failed to change selected job's power") +
                 "<p>The farm did not accept the new power. The job may have finished meanwhile, or the "
                 "connection to the farm was lost.");
            return;
        }
        logf("Succeeded changing job(s) {} to power {}", joined(names), power);
        emit confirmed(q(actionDoneText(JobAction::ChangePower, names, fmt::format("{:g}", power))));
        emit changed();
    });
}

void JobActions::changeBudget(const Job &job) {
    ChangeBudgetDialog dialog(owner_, job, farm_, kit_);
    if (kit_.desktop.execDialog(dialog) == QDialog::Accepted) emit changed();
}

void JobActions::holdOrUnhold(const std::vector<Job> &jobs) {
    const bool interruptsNothing = std::none_of(jobs.begin(), jobs.end(), [](const Job &j) {
        const std::string s = j.clientstate().value_or("");
        return (s == "rendering" || s == "GI pass") && !isHeld(j);
    });
    if (!interruptsNothing &&
        ask("Note that holding a rendering job will NOT interrupt in-progress frames; they will continue to run to "
            "completion <i>unless the job is cancelled.</i>",
            QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel,
            true) != QMessageBox::Ok)
        return;
    const bool unhold = isHeld(jobs.front());
    const std::string action = unhold ? "unhold" : "hold";
    const auto names = namesOf(jobs);
    logf("Attempting to {} job(s): {}", action, joined(names));
    askFarm(request::HoldJobs{names, !unhold},
            [this, names, action, unhold](FarmResult<request::HoldJobs::Reply> answer) {
                const std::vector<std::string> failed = answer ? answer->failed : names;
                std::vector<std::string> done;
                for (const auto &n : names)
                    if (std::find(failed.begin(), failed.end(), n) == failed.end()) done.push_back(n);
                if (!done.empty()) {
                    logf("Succeeded {}ing job(s): {}", action, joined(done));
                    emit confirmed(q(actionDoneText(unhold ? JobAction::Unhold : JobAction::Hold, done)));
                    emit state_.on_any_os_sleep_related_job_change();
                    emit changed();
                }
                if (failed.empty()) return;
                logf("Failed to {} job(s): {}", action, joined(failed));
                QStringList shown;
                for (const auto &n : failed) shown << q(n).toHtmlEscaped();
                fail((failed.size() > 1 ? QString("Failed to %1 jobs<p>%2").arg(q(action), shown.join("<p>"))
                                        : QString("Failed to %1 job %2").arg(q(action), shown.first())) +
                     "<p>The farm did not confirm the change; the job may belong to another account or have finished.");
            });
}

void JobActions::resubmit(const Job &job) {
    const auto plugin = job.plugin_job();
    // Jobs that carry no plug-in data cannot be submitted again from here and are left alone.
    if (!plugin) return;
    const std::string name = job.jobname().value_or("");
    try {
        JobQueue queue(folders().ini);
        queue.remove_broken_headless_plugin_job(name);
        queue.close();
    } catch (...) {
        // A failed removal is logged and does not stop the resubmission; the old entry may then
        // remain in the queue.
        logException(std::current_exception());
    }
    logf("Starting to resubmit broken headless job {}", name);
    emit resubmitSelected(*plugin);
}

}  // namespace vantorell
