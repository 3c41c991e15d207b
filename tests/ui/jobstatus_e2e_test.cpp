// The job status tab against the reference farm: every action through the
// menu, checked at the farm and in the table after the refresh; the keyboard;
// selecting new jobs; failures that say why.
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "jobs/JobQueue.h"
#include "tractor_e2e_farm.h"
#include "ui/kit/Images.h"
#include "ui/kit/Desktop.h"
#include "TestKit.h"
#include "ui/jobstatus/ChangeBudgetDialog.h"
#include "ui/jobstatus/ChangePowerDialog.h"
#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/jobstatus/JobTableModel.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QHeaderView>
#include <QTest>

using namespace vantorell;
using namespace tractortest;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

namespace {

// Runs the job status tab against a simulated farm, with a real Tractor carrying the requests
// between them. A test puts jobs on the farm with add() or set(), calls open(), marks rows with
// select() and picks a menu entry with trigger(). Results are read in two places: farmJob() asks
// the farm directly, while cell() and shows() read the table, which follows only with a later
// refresh. Message boxes and dialogs are answered by hooks, so answers and onDialog must be set
// before the trigger() that needs them.
struct Box {
    QString text;
    QMessageBox::Icon icon;
};

class JobStatusE2E : public ::testing::Test {
protected:
    TractorEnv env;
    std::unique_ptr<FarmSim> farm;
    std::unique_ptr<Tractor> tractor;
    // Answered here instead of by a user.
    testsupport::TestKit testKit;
    AgentState state;
    // The tab's own; the tractor reads the environment's.
    FarmSettings farmSettings;
    std::unique_ptr<JobStatusTab> tab;
    // folders() is shared by the whole process, so the old value is kept and put back for the
    // tests that follow.
    Folders savedFolders;
    std::vector<Box> boxes;
    // What the next question is answered; Yes/OK when empty.
    std::deque<int> answers;
    // When empty, each dialog counts as rejected. Otherwise the hook plays the user and its return
    // value is the dialog's result.
    std::function<int(QDialog &)> onDialog;

    void SetUp() override {
        savedFolders = folders();
        folders().ini = env.dir.str();
        iniSettings().open(env.dir.str() + "/Vantorell Agent.ini");
        iniSettings().setHostName(std::string("workstation"));
        // Jobs added for the account "abc123" are therefore this agent's own; jobs of another
        // account are foreign to it.
        state.setBareAgentGuid(std::string("abc123"));
        state.setIsOnline(true);
        testKit.images.load();
        farm = std::make_unique<FarmSim>(env.dir.str(), std::vector<std::string>{"--render-seconds-per-frame", "2"});
        // The port is asked of the running farm, so the farm has to be started before the tractor
        // is set up.
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm->port()});
        tractor = std::make_unique<Tractor>(env.setup());
        tractor->start();
        // If this fails, googletest skips the test body but still calls TearDown(), which copes
        // with a tab that was never opened.
        ASSERT_TRUE(eventually([&] { return env.online.load(); })) << farm->log();
        // Each box is recorded before it is answered, so boxes also counts the questions that were
        // declined.
        testKit.desktop.execBox = [this](QMessageBox &box) {
            boxes.push_back({box.text(), box.icon()});
            int answer = box.standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok;
            // The comma keeps both steps under the if: the front answer is used once and dropped,
            // and later boxes fall back to the default.
            if (!answers.empty()) answer = answers.front(), answers.pop_front();
            return answer;
        };
        testKit.desktop.execDialog = [this](QDialog &d) { return onDialog ? onDialog(d) : int(QDialog::Rejected); };
        testKit.desktop.openUrl = [this](const QUrl &url) {
            opened.push_back(url.toLocalFile());
            return true;
        };
    }
    // The tab holds a reference to the tractor and goes first. The farm is stopped only after
    // join(), so the tractor has its farm until it has ended.
    void TearDown() override {
        tab.reset();
        tractor->start_stopping();
        tractor->join();
        farm->stop();
        state.setIsOnline(false);
        folders() = savedFolders;
    }
    std::vector<QString> opened;

    std::vector<std::string> add(const std::string &account, int count, const std::string &states,
                                 std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"add-jobs", account, std::to_string(count), states};
        args.insert(args.end(), more.begin(), more.end());
        const std::string answer = farm->push(args);
        std::vector<std::string> names;
        // The answer is a leading word followed by the job names, so "<word> job1 job2" gives
        // {job1, job2}. Without a space, find() returns npos, npos + 1 wraps to 0 and the whole
        // answer is read as names.
        std::istringstream in(answer.substr(answer.find(' ') + 1));
        for (std::string n; in >> n;) names.push_back(n);
        return names;
    }
    Json farmJob(const std::string &name) { return Json::parse(farm->push({"show-job", name})); }
    void set(const std::string &name, const Json &fields) { farm->push({"set-job", name, fields.dump()}); }

    // Not part of SetUp(), so a test can prepare jobs, settings or a queue file before the tab's
    // first refresh.
    void open() {
        tab = std::make_unique<JobStatusTab>(
            nullptr, [] { return true; }, *tractor, state, farmSettings, testKit.kit());
        tab->resize(1400, 700);
        tab->show();
    }
    // Gives the row in the source model, not in the sorted and filtered view; select() has to map
    // it. Returns -1 for a job that is not listed.
    int rowOf(const std::string &name) const {
        const auto &rows = tab->model()->rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == name) return int(i);
        return -1;
    }
    QString cell(const std::string &name, int column) const {
        const int r = rowOf(name);
        // A missing row gets a text of its own, so that waiting for an empty cell does not succeed
        // just because the job is gone.
        return r < 0 ? QString("<no row>") : tab->model()->rows()[size_t(r)].data.text[column];
    }
    // Waits until the table shows the text (the next refreshes bring it).
    bool shows(const std::string &name, int column, const QString &text, int ms = 20000) {
        // qWaitFor() keeps the event loop running, which is what lets the refreshes arrive during
        // the wait.
        return QTest::qWaitFor([&] { return cell(name, column) == text; }, ms);
    }
    void select(const std::vector<std::string> &names) {
        // A job just added at the farm is unknown to the table until a refresh, and rowOf() would
        // give -1 for it.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return std::all_of(names.begin(), names.end(), [&](const std::string &n) { return rowOf(n) >= 0; });
            },
            20000));
        QItemSelection s;
        for (const auto &n : names) {
            // Selection works on the view's model, so each source row is mapped. Each job gets a
            // range of its own, as the jobs need not be neighbours.
            const QModelIndex first = tab->filterModel()->mapFromSource(tab->model()->index(rowOf(n), 0));
            s.select(first, first.siblingAtColumn(16));
        }
        // ClearAndSelect replaces the earlier selection, and Rows widens each range to the full
        // row.
        tab->table()->selectionModel()->select(s, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Picks the entry of the action menu as the user would, then lets the farm answer.
    void trigger(JobAction action) {
        QMenu *menu = tab->actionMenu();
        ASSERT_TRUE(menu);
        QAction *entry = nullptr;
        // The entry is found by the action number in its data, not by its text. Separators are
        // passed over, because empty data turns into 0 and could be taken for an action.
        for (QAction *a : menu->actions())
            if (!a->isSeparator() && JobAction(a->data().toInt()) == action) entry = a;
        ASSERT_TRUE(entry);
        // Triggering a disabled entry does nothing, and the wait below would then end at once as
        // if the action had worked.
        ASSERT_TRUE(entry->isEnabled()) << entry->text().toStdString();
        entry->trigger();
        // The request is answered later through the event loop; busy() back at 0 means that no
        // action is still under way.
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->actions()->busy() == 0; }, 30000));
        QApplication::processEvents();
    }
};

}  // namespace

TEST_F(JobStatusE2E, HoldThenUnholdThroughTheMenu) {
    const auto names = add("abc123", 1, "rendering");
    open();
    select({names[0]});
    trigger(JobAction::Hold);
    ASSERT_EQ(boxes.size(), 1u);  // holding a rendering job does not stop its frames
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("will NOT interrupt in-progress frames"));
    EXPECT_NE(farmJob(names[0])["hold"].get<long long>(), 0);
    // A day from now, shown in whole days or, a second later, hours.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return cell(names[0], ColHold) == "1day" || cell(names[0], ColHold) == "23hrs"; }, 20000))
        << cell(names[0], ColHold).toStdString();
    // The tractor keeps its own list of held jobs, and that has to follow as well as the table.
    EXPECT_TRUE(eventually([&] { return tractor->heldjobs() == std::vector<std::string>{names[0]}; }));

    // Selected afresh, since refreshes have passed since the hold.
    select({names[0]});
    trigger(JobAction::Unhold);
    EXPECT_EQ(boxes.size(), 1u);  // no notice for a held job
    EXPECT_EQ(farmJob(names[0])["hold"].get<long long>(), 0);
    EXPECT_TRUE(shows(names[0], ColHold, ""));
}

TEST_F(JobStatusE2E, ChangePowerThroughTheDialog) {
    const auto names = add("abc123", 2, "rendering");
    open();
    select(names);
    QString label;
    onDialog = [&](QDialog &d) {
        // The cast is to a reference, so a dialog of another type throws std::bad_cast instead of
        // passing unnoticed.
        auto &dialog = dynamic_cast<ChangePowerDialog &>(d);
        label = dialog.label()->text();
        dialog.chooser()->setPower(10.0);
        return int(QDialog::Accepted);
    };
    trigger(JobAction::ChangePower);
    EXPECT_THAT(label.toStdString(), HasSubstr(names[0]));
    EXPECT_THAT(label.toStdString(), HasSubstr(names[1]));
    // One dialog applies to the whole selection, so both jobs must have the new power.
    EXPECT_EQ(farmJob(names[0])["power"], 10.0);
    EXPECT_EQ(farmJob(names[1])["power"], 10.0);
    EXPECT_TRUE(shows(names[0], ColPower, "10.0"));
    EXPECT_TRUE(shows(names[1], ColPower, "10.0"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(JobStatusE2E, BudgetTooLowStaysOpenThenAFitOneCloses) {
    const auto names = add("abc123", 1, "rendering");
    // Suspended, so its cost stands still while the dialog is open.
    set(names[0], {{"clientstate", "suspended"}, {"cost", 40.0}, {"budget", ""}, {"renderorder", "random"}});
    open();
    // Waits until the table knows the cost, so that the dialog opens on a job that has already
    // used 40 dollars.
    ASSERT_TRUE(shows(names[0], ColCostConsumed, "US $40.00"));
    select({names[0]});
    int dialogResult = -1;
    // Both attempts take place inside this hook, while the dialog is open. A budget of 30 is below
    // the 40 already spent and is refused; 500 is above it and is accepted.
    onDialog = [&](QDialog &d) {
        auto &dialog = dynamic_cast<ChangeBudgetDialog &>(d);
        dialog.budgetEdit()->setText("30");
        dialog.autoPowerBox()->click();
        dialog.okButton()->click();
        // The farm says it is too late: the box explains, the dialog stays open with the text.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 20000));
        // 0 is the result of a dialog that has not been accepted, so the refused attempt did not
        // close it with success.
        EXPECT_EQ(dialog.result(), 0);
        EXPECT_FALSE(dialog.isHidden() && dialog.result() == QDialog::Accepted);
        EXPECT_EQ(dialog.budgetEdit()->text(), "30");
        dialog.budgetEdit()->setText("500");
        dialog.okButton()->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.result() == QDialog::Accepted; }, 20000));
        dialogResult = dialog.result();
        return dialog.result();
    };
    trigger(JobAction::ChangeBudget);
    // The start value -1 would still be here if the menu entry had opened no dialog.
    EXPECT_EQ(dialogResult, QDialog::Accepted);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("The job cost has already exceeded that amount."));
    EXPECT_EQ(farmJob(names[0])["budget"], "500");
    EXPECT_EQ(farmJob(names[0])["autopower"], 1);
    EXPECT_TRUE(shows(names[0], ColBudget, "US $500"));
    // The power in front of the suffix is left open; only the automatic mode is checked.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(names[0], ColPower).endsWith(" (auto)"); }, 20000));
}

TEST_F(JobStatusE2E, RedirectSendsTheNewFolderToTheFarm) {
    const auto names = add("abc123", 1, "rendering");
    open();
    select({names[0]});
    const QString target = env.dir.path() + "/new output";
    QDir().mkpath(target);
    // The hook sits on the tab's own actions object, so it can be set only after open().
    tab->actions()->chooseFolder = [&](QWidget *, const QString &title, const QString &) {
        EXPECT_EQ(title, "Choose new output folder");
        return target;
    };
    trigger(JobAction::Redirect);
    EXPECT_EQ(farmJob(names[0])["outputfolder"], target.toStdString());
    EXPECT_TRUE(boxes.empty());
    // The row knows its new folder at once: the folder action opens it.
    const auto selected = tab->selectedJobs();
    ASSERT_EQ(selected.size(), 1u);
    // Read from the selected row without waiting for a refresh.
    EXPECT_EQ(selected[0]->outputfolder(), target.toStdString());
}

TEST_F(JobStatusE2E, CancelAsksThenTheFarmCancels) {
    const auto names = add("abc123", 2, "rendering");
    open();
    select(names);
    // Holds one answer only: the first question gets No, and the second finds the queue empty and
    // gets Yes.
    answers = {QMessageBox::No};
    trigger(JobAction::Cancel);
    // Asked of the farm, because a table not yet refreshed would say "rendering" in either case.
    EXPECT_EQ(farmJob(names[0])["clientstate"], "rendering");
    select(names);
    trigger(JobAction::Cancel);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_THAT(boxes[1].text.toStdString(), HasSubstr("cancel <i>all</i> these jobs?"));
    EXPECT_EQ(farmJob(names[0])["clientstate"], "cancelled");
    EXPECT_EQ(farmJob(names[1])["clientstate"], "cancelled");
    EXPECT_TRUE(shows(names[0], ColFarmStatus, "cancelled"));
    EXPECT_TRUE(shows(names[1], ColFarmStatus, "cancelled"));
}

TEST_F(JobStatusE2E, AnotherAccountsJobListsAfterOursAndCancelAsksAboutIt) {
    const std::string other = "55556666777788889999";
    farm->push({"link-accounts", "abc123", other});
    // The other account's job is added first, so our job standing above it cannot come from the
    // order of adding.
    const auto theirs = add(other, 1, "rendering", {"host=studio2"});
    const auto mine = add("abc123", 1, "rendering");
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf(theirs[0]) >= 0 && rowOf(mine[0]) >= 0; }, 20000));
    EXPECT_LT(rowOf(mine[0]), rowOf(theirs[0]));
    EXPECT_FALSE(tab->model()->rows()[size_t(rowOf(theirs[0]))].primary);
    select({theirs[0]});
    trigger(JobAction::Cancel);
    // Two questions come for one cancel, the warning about other accounts first. Both get the
    // default answer, so the job is cancelled.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].text.startsWith("You are about to cancel job(s) from other accounts. Proceed?"));
    EXPECT_EQ(farmJob(theirs[0])["clientstate"], "cancelled");
}

TEST_F(JobStatusE2E, ShowLogsOpensOneTabPerSlice) {
    const auto names = add("abc123", 1, "rendering");
    Json pending = Json::array();
    for (int f = 1; f <= 100; ++f) pending.push_back(f);
    set(names[0], {{"pending", pending}, {"framecount", 100}, {"power", 0.8}});
    open();
    select({names[0]});
    int tabs = 0;
    QString first;
    onDialog = [&](QDialog &d) {
        auto &popup = dynamic_cast<JobLogsPopup &>(d);
        EXPECT_EQ(popup.windowTitle(), "Vantorell Job Logs for " + QString::fromStdString(names[0]));
        // The tabs are counted inside the hook, after the first answer, while the popup still
        // exists.
        EXPECT_TRUE(QTest::qWaitFor([&] { return popup.answers() > 0; }, 30000));
        tabs = popup.tabs()->count();
        first = popup.tabs()->tabText(0);
        return int(QDialog::Rejected);
    };
    trigger(JobAction::ShowLogs);
    // The 100 pending frames at power 0.8 come as three slices, each with a tab.
    EXPECT_EQ(tabs, 3);
    EXPECT_TRUE(first.startsWith("  Frame ")) << first.toStdString();
}

TEST_F(JobStatusE2E, ResubmitHandsTheBrokenPluginJobBackAndLeavesTheQueue) {
    PluginJob plugin;
    plugin.renderapp = "Cinema4D R25";
    plugin.scenefile = "/scenes/robot.c4d";
    {
        // The queue is filled in the folder the tab reads and closed again before the tab opens.
        JobQueue queue(folders().ini);
        queue.add_broken_headless_plugin_job(plugin, "The scene could not be read");
        queue.close();
    }
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf("plugin1") >= 0; }, 20000));
    EXPECT_EQ(cell("plugin1", ColFarmStatus), "unsubmittable");
    // "/scenes/robot.c4d" is shown without its folder and extension, while the job handed back
    // further down keeps the full path.
    EXPECT_EQ(cell("plugin1", ColSceneFile), "robot");
    EXPECT_EQ(cell("plugin1", ColExceptions), "The scene could not be read");
    select({"plugin1"});
    std::vector<PluginJob> resubmitted;
    QObject::connect(tab.get(), &JobStatusTab::on_resubmit_selected,
                     [&](const PluginJob &job) { resubmitted.push_back(job); });
    trigger(JobAction::Resubmit);
    ASSERT_EQ(resubmitted.size(), 1u);
    EXPECT_EQ(resubmitted[0].scenefile, "/scenes/robot.c4d");
    // Opened anew, so the check sees what is stored and not what the tab remembers.
    JobQueue queue(folders().ini);
    EXPECT_TRUE(queue.broken_headless_plugin_jobs().empty());
    queue.close();
}

TEST_F(JobStatusE2E, AFailedChangeSaysWhy) {
    const auto names = add("abc123", 1, "rendering");
    open();
    select({names[0]});
    // The job finishes at the farm while the table still shows it rendering.
    set(names[0], {{"clientstate", "downloaded"}});
    // Accepted without touching the power: the request still goes out, and it is the farm that
    // turns it down.
    onDialog = [](QDialog &) { return int(QDialog::Accepted); };
    trigger(JobAction::ChangePower);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("Failed to change selected job's power"));
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("may have finished"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
}

TEST_F(JobStatusE2E, NewJobsAreSelectedAfterTheRefreshAndUnknownOnesReported) {
    add("abc123", 3, "rendering");
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 3; }, 20000));
    const auto fresh = add("abc123", 2, "uploading");
    // Asked for before a refresh has brought the new jobs, so the request has to be kept until
    // they are listed.
    tab->tryToSelect({fresh.begin(), fresh.end()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->selectedNames().size() == 2; }, 20000));
    EXPECT_THAT(tab->selectedNames(), ::testing::UnorderedElementsAreArray(fresh));
    EXPECT_TRUE(boxes.empty());
    tab->tryToSelect({"job999999"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 20000));
    EXPECT_TRUE(boxes[0].text.startsWith("Could not select these jobs because they are not in the list:\n\njob999999"))
        << boxes[0].text.toStdString();
    // Selection stays with the jobs across refreshes.
    const int before = tab->refreshCount();
    tab->tryToSelect({fresh[0]});
    // Two more refreshes must finish, because the first may already have been under way when the
    // selection was asked for. For example, with before at 4 the count must reach 6.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->refreshCount() > before + 1 && !tab->refreshInFlight(); }, 30000));
    EXPECT_EQ(tab->selectedNames(), std::vector<std::string>{fresh[0]});
}

TEST_F(JobStatusE2E, KeyboardSelectsCopiesAndOpensTheMenu) {
    add("abc123", 3, "rendering");
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 3; }, 20000));
    // Key events act on the table's current cell and selection, so it gets the focus first.
    tab->table()->setFocus();
    QTest::keyClick(tab->table(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(tab->selectedNames().size(), 3u);
    // Ctrl+Home moves to the first row and drops the full selection; Shift+Down then extends it by
    // one, which makes two rows.
    QTest::keyClick(tab->table(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(tab->table(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(tab->selectedNames().size(), 2u);
    QTest::keyClick(tab->table(), Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split('\n');
    // Two selected rows give exactly two lines, so there is no header line and no line break at
    // the end.
    ASSERT_EQ(lines.size(), 2);
    // The columns shown, in their order.
    int shown = 0;
    // Hidden columns are not copied, so the expected number of fields is counted from the header.
    for (int c = 0; c < JobColumnCount; ++c) shown += tab->table()->horizontalHeader()->isSectionHidden(c) ? 0 : 1;
    EXPECT_EQ(lines[0].split('\t').size(), shown);
    EXPECT_EQ(lines[0].split('\t')[0].toStdString(), tab->selectedNames()[0]);
    QTest::keyClick(tab->table(), Qt::Key_Menu);
    ASSERT_TRUE(tab->openMenu());
    EXPECT_TRUE(tab->openMenu()->isVisible());
    // A change of selection closes it.
    QTest::keyClick(tab->table(), Qt::Key_Down);
    QApplication::processEvents();
    // Both outcomes are fine: the menu may be gone altogether or merely hidden.
    EXPECT_TRUE(!tab->openMenu() || !tab->openMenu()->isVisible());
}

// One row the record cannot take (a number where a folder is text) is left
// out and named in the log once per refresh; a real number where whole
// seconds belong is taken whole; the other rows show and the refreshes go on.
TEST_F(JobStatusE2E, AnUnreadableRowIsLeftOutAndTheRestShown) {
    // Set before open(), so the tab starts with it. The refreshes have to come quickly, as several
    // are awaited within 10 seconds.
    farmSettings.set("JobStatusRefreshInterval", 300);
    const auto names = add("abc123", 3, "rendering");
    farm->push({"job-raw", names[1], "outputfolder", "7"});
    farm->push({"job-raw", names[2], "starttime", "1765000000.75"});
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf(names[0]) >= 0 && rowOf(names[2]) >= 0; }, 20000))
        << env.logs.text();
    EXPECT_EQ(rowOf(names[1]), -1);
    // The fraction is cut off: 1765000000.75 becomes 1765000000.
    EXPECT_EQ(tab->model()->rows()[size_t(rowOf(names[2]))].job.starttime(), 1765000000LL);
    const int shownAt = tab->refreshCount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->refreshCount() >= shownAt + 3; }, 10000)) << "the refreshes stopped";
    // The log and the counter are compared only while no refresh is running, so that neither moves
    // during the check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->refreshInFlight(); }, 10000));
    const size_t lines = env.logs.count("Job list row " + names[1] + " left out");
    // One line is expected for each refresh, with room for a single refresh without one. After 5
    // refreshes, 4 or 5 lines pass, while a line logged twice each time would not.
    EXPECT_GE(lines, size_t(tab->refreshCount() - 1));
    EXPECT_LE(lines, size_t(tab->refreshCount()));
    EXPECT_EQ(env.logs.count("Job list row " + names[0]), 0u);
}

// A job-list request the farm never answers ends its refresh at the time-out:
// the last list stays with a quiet line, and the next refresh brings it back.
TEST_F(JobStatusE2E, AnUnansweredRefreshKeepsTheListAndTheCycleGoesOn) {
    farmSettings.set("JobStatusRefreshInterval", 300);
    const auto names = add("abc123", 2, "rendering");
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 2; }, 20000));
    // Shortened only now that the list is there, so the first load had the normal time to answer.
    env.timeoutOverride = 1.0;
    // The farm passes over a single job-list request, so the refresh after it is answered again.
    farm->push({"ignore", "joblist6", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->staleLine()->text().startsWith("Last updated "); }, 20000))
        << env.logs.text();
    EXPECT_TRUE(tab->staleLine()->text().endsWith(", the farm did not answer"))
        << tab->staleLine()->text().toStdString();
    EXPECT_EQ(tab->model()->rowCount(), 2) << "the last list stays";
    EXPECT_TRUE(farm->logged("ignored joblist6")) << farm->log();
    // Exactly one failure is logged, matching the one request that was ignored.
    EXPECT_EQ(env.logs.count("Farm request \"joblist6\" failed (no answer)"), 1u);
    // The line is cleared only by a refresh that succeeds, so an empty text shows that the cycle
    // went on by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->staleLine()->text().isEmpty(); }, 20000)) << "no refresh followed";
    EXPECT_EQ(tab->model()->rowCount(), 2);
}
