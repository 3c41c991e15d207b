// The job status tab's refresh cycle with a fake tractor: every refresh ends,
// answered or not, and the next one follows; a failed one keeps the last list
// on screen and says since when.
#include "FakeClock.h"
#include "FakeTractor.h"
#include "Sandbox.h"

#include "core/FarmSettings.h"
#include "core/AgentState.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Images.h"

#include <gtest/gtest.h>

#include "jobs/JobActionRules.h"
#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Desktop.h"
#include "TestKit.h"
#include "ui/kit/Fields.h"

#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>

#include <map>

using namespace vantorell;
using tractortest::FakeTractor;
using Json = nlohmann::ordered_json;

namespace {

// The farm's "joblist6" reply with these jobs, rendering at 10%, but for
// the progress texts given.
Message jobList(const std::vector<std::string> &names, const std::map<std::string, std::string> &progress = {}) {
    // Rows keep the order of the names given. With names a and b and a progress of 55% for b, a
    // shows 10% and b shows 55%.
    Json rows = Json::array();
    for (const auto &n : names) {
        const auto p = progress.find(n);
        // Values are told apart by place alone, so the order must stay as it is; the progress is
        // at place 8.
        rows.push_back(Json::array({n,
                                    1765000000,
                                    "Blender 4.2",
                                    10,
                                    nullptr,
                                    "",
                                    60,
                                    "rendering",
                                    p == progress.end() ? "10%" : p->second,
                                    "scene.blend",
                                    "",
                                    "",
                                    "abc123-workstation",
                                    0.5,
                                    0,
                                    0,
                                    "",
                                    60,
                                    "abc123-workstation",
                                    "/out",
                                    0,
                                    "CPU",
                                    "",
                                    "forward"}));
    }
    const Json doc = {{"farmload", 10},         {"runninglow", nullptr},   {"runninghigh", nullptr}, {"gpuload", 0},
                      {"gpupowerlow", nullptr}, {"gpupowerhigh", nullptr}, {"joblist", rows}};
    return Message{"joblist6data", doc.dump()};
}

// Drives the refresh cycle by hand: the fake clock makes a refresh due, and the fake farm holds
// the request until the test answers or fails it. The tab is not shown here, so tests that depend
// on sizes, scrolling or clicks resize and show it themselves.
class JobStatusTabCycle : public ::testing::Test, public testsupport::Sandbox {
protected:
    void SetUp() override {
        Folders f = folders();
        f.ini = dir.str();
        useFolders(f);
        openSettings();
        state.setBareAgentGuid(std::string("abc123"));
        testKit.images.load();
        // Has to be in place before the tab is made; asked() counts on exactly this interval.
        farmSettings.set("JobStatusRefreshInterval", Interval);
        tab = std::make_unique<JobStatusTab>(
            nullptr, [] { return true; }, farm, state, farmSettings, testKit.kit(), clock);
    }
    void TearDown() override {
        // The tab is dropped before the state it refers to is changed.
        tab.reset();
        state.setBareAgentGuid(std::nullopt);
    }
    // The first refresh starts at once.
    bool askedFirst() {
        // Moving the clock by nothing runs what is due now. The helper returns a bool because an
        // ASSERT in here would leave only the helper, not the test that called it.
        clock->advance(0);
        return farm.waiting("joblist6") == 1;
    }
    // Once the last refresh has ended, the tab asks again after the interval, not before.
    bool asked() {
        // The answer reaches the tab through the event queue.
        if (!QTest::qWaitFor([&] { return !tab->refreshInFlight(); }, 5000)) return false;
        // At 4999 ms nothing may be waiting, and one more millisecond must bring exactly one
        // request. A tab that asks early fails the first check, one that asks late or twice fails
        // the second.
        clock->advance(Interval - 1);
        if (farm.waiting("joblist6") != 0) return false;
        clock->advance(1);
        return farm.waiting("joblist6") == 1;
    }

    static constexpr int Interval = 5000;
    std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
    FakeTractor farm;
    testsupport::TestKit testKit;
    AgentState state;
    FarmSettings farmSettings;
    // Last of the members, so it is destroyed before the objects it was given.
    std::unique_ptr<JobStatusTab> tab;
};

}  // namespace

// Alternates failed and good refreshes. asked() opens each one, so it also checks that the refresh
// before it ended and that the cycle went on.
TEST_F(JobStatusTabCycle, AFailedRefreshKeepsTheListAndTheNextFollows) {
    ASSERT_TRUE(askedFirst());
    ASSERT_TRUE(farm.fail("joblist6"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
    // Without a list there is no time to name, so the text is shorter than the one in the loop
    // below.
    EXPECT_EQ(tab->staleLine()->text(), "The farm did not answer") << "nothing was shown yet";

    ASSERT_TRUE(asked()) << "the cycle went on";
    ASSERT_TRUE(farm.answer("joblist6", jobList({"job1", "job2"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 2; }, 5000));
    EXPECT_TRUE(tab->staleLine()->text().isEmpty());

    // Every way a refresh can fail leaves the list and asks again.
    std::vector<std::string> names{"job1", "job2"};
    // Each round fails once and then gets a list with one more job, so the count goes from 2 to 5
    // and a list left over from an earlier round cannot pass for the new one.
    for (const auto kind : {FarmError::Kind::NoAnswer, FarmError::Kind::Refused, FarmError::Kind::Unreadable}) {
        ASSERT_TRUE(asked());
        ASSERT_TRUE(farm.fail("joblist6", kind, "why"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
        // The last good lists arrive 5, 15 and 25 s after the start on the fake clock, so the
        // minute shown is the same in each round.
        EXPECT_EQ(tab->staleLine()->text(), "Last updated 09:30, the farm did not answer");
        EXPECT_EQ(tab->model()->rowCount(), int(names.size())) << "the last list stays";
        ASSERT_TRUE(asked());
        // The number is worked out before the name is added: with two names in the list the new
        // one is job3.
        names.push_back("job" + std::to_string(names.size() + 1));
        ASSERT_TRUE(farm.answer("joblist6", jobList(names)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->staleLine()->text().isEmpty(); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == int(names.size()); }, 5000));
    }
    // A reply that cannot be read at all is a failed refresh too.
    ASSERT_TRUE(asked());
    // The request itself succeeds and carries the expected message type; only its text is
    // unreadable.
    ASSERT_TRUE(farm.answer("joblist6", Message{"joblist6data", "not json"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
    EXPECT_EQ(tab->model()->rowCount(), int(names.size()));
    EXPECT_TRUE(asked());
}

// The list the farm pushes on its own is shown like an answered refresh.
TEST_F(JobStatusTabCycle, APushedListIsShown) {
    // This request is left unanswered, so the row that appears can only come from the pushed list.
    ASSERT_TRUE(askedFirst());
    auto list = std::make_shared<JobListResult>();
    list->jobs.push_back(Job::from_map({{"jobname", "job9"}, {"clientstate", "rendering"}}));
    emit farm.on_pushed_job_list(list);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 1; }, 5000));
    EXPECT_EQ(tab->model()->rows()[0].name, "job9");
}

// A refresh changes the rows that changed: the selection, the scroll
// position and a width the user set stay; gone jobs leave, new ones come.
TEST_F(JobStatusTabCycle, ARefreshChangesRowsNotTheTable) {
    // Scrolling and column widths need a table that is laid out at a known size.
    tab->resize(1024, 600);
    tab->show();
    std::vector<std::string> names;
    // Far more rows than fit in 600 pixels, so there is a scroll position to keep.
    for (int i = 1; i <= 300; ++i) names.push_back("job" + std::to_string(i));
    ASSERT_TRUE(askedFirst());
    ASSERT_TRUE(farm.answer("joblist6", jobList(names)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 300; }, 5000));

    JobTableView *view = tab->table();
    const QModelIndex picked = view->model()->index(150, 0);
    // The name is read from the view, since a row number there need not be the job's place in the
    // farm's list.
    const std::string chosen = picked.data().toString().toStdString();
    view->selectionModel()->select(picked, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The position is taken after this scroll and must be the same after the refresh.
    view->scrollTo(picked, QAbstractItemView::PositionAtTop);
    const int scrolled = view->verticalScrollBar()->value();
    view->horizontalHeader()->resizeSection(ColRenderApp, 211);

    // job1 goes, job301 comes, the chosen job moves on.
    std::vector<std::string> next(names.begin() + 1, names.end());
    // One job out and one in leaves 300 rows, so the row count cannot tell when the new list has
    // arrived; the wait below looks at the number of inserted rows instead.
    next.push_back("job301");
    ASSERT_TRUE(asked());
    ASSERT_TRUE(farm.answer("joblist6", jobList(next, {{chosen, "55%"}})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->lastApplied().inserted == 1; }, 5000));
    const auto &applied = tab->model()->lastApplied();
    // A reset would make the view drop its selection and scroll position, so the list has to
    // arrive as single removals, insertions and changes.
    EXPECT_FALSE(applied.reset);
    EXPECT_EQ(applied.removed, 1);
    EXPECT_EQ(applied.inserted, 1);
    // The chosen job went from 10% to 55%, so at least one row has changed.
    EXPECT_GE(applied.changed, 1);
    EXPECT_EQ(tab->selectedNames(), std::vector<std::string>{chosen});
    EXPECT_EQ(view->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(view->horizontalHeader()->sectionSize(ColRenderApp), 211) << "a width the user set stays";
    // Looked up by name because rows move when job1 goes. It also stays false if the job is
    // missing altogether.
    bool found = false;
    for (const JobRow &r : tab->model()->rows())
        if (r.name == chosen) found = r.data.text[ColProgress] == "55%";
    EXPECT_TRUE(found) << "the changed cell shows the new value";
}

// The summary is one line whatever is selected; the filter narrows the rows
// and the summary, and the count says how many are shown.
TEST_F(JobStatusTabCycle, OneLineSummaryAndAFilter) {
    tab->resize(1024, 600);
    tab->show();
    std::vector<std::string> names;
    for (int i = 1; i <= 40; ++i) names.push_back("job" + std::to_string(i));
    std::map<std::string, std::string> progress;
    // Names count from 0 and jobs from 1, so job1 gets 1% and job40 gets 40%. With 40 different
    // values, a summary that listed each on its own line would show.
    for (int i = 1; i <= 40; ++i) progress[names[size_t(i - 1)]] = std::to_string(i) + "%";
    ASSERT_TRUE(askedFirst());
    ASSERT_TRUE(farm.answer("joblist6", jobList(names, progress)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 40; }, 5000));
    // Measured with nothing selected, to compare with the height when all the rows are.
    const int height = tab->summary()->height();
    for (const auto &cell : tab->summaryModel()->texts()) EXPECT_FALSE(cell.text.contains('\n'));
    EXPECT_EQ(tab->shownCountLabel()->text(), "40 jobs");

    tab->table()->selectAll();
    EXPECT_EQ(tab->summary()->height(), height) << "the summary row never grows";

    tab->filterField()->setText("job1");  // job1, job10 to job19
    // The table's model holds only the rows that pass the filter, while the tab's own model keeps
    // all 40.
    EXPECT_EQ(tab->table()->model()->rowCount(), 11);
    EXPECT_EQ(tab->shownCountLabel()->text(), "Showing 11 of 40 jobs");
    // With no selection the summary still has a text, and the jobs shown all have the same state.
    tab->table()->clearSelection();
    EXPECT_EQ(tab->summaryModel()->texts()[ColFarmStatus].text, "rendering");
    // Both filters apply together, and none of these jobs is held, so no row is left.
    tab->stateFilter()->setCurrentIndex(tab->stateFilter()->findText("Held"));
    EXPECT_EQ(tab->table()->model()->rowCount(), 0);
    // The first entry lets all states through again; with the text cleared as well, all 40 rows
    // return.
    tab->stateFilter()->setCurrentIndex(0);
    tab->filterField()->clear();
    EXPECT_EQ(tab->table()->model()->rowCount(), 40);
}

// An action that goes through says so in the status line for a while, not in a box.
TEST_F(JobStatusTabCycle, AHoldThatGoesThroughIsConfirmedInTheStatusLine) {
    ASSERT_TRUE(askedFirst());
    ASSERT_TRUE(farm.answer("joblist6", jobList({"job1", "job2"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 2; }, 5000));
    state.setIsOnline(true);
    int boxes = 0;
    // Stands in for the modal box, which would otherwise wait for a user, and answers it with Ok.
    testKit.desktop.execBox = [&](QMessageBox &) {
        ++boxes;  // the note that frames in progress go on
        return int(QMessageBox::Ok);
    };
    tab->table()->selectRow(0);
    // Read from the selected row of the view, so the expected text holds whichever job is on top.
    const std::string name = tab->table()->model()->index(0, ColJobNumber).data().toString().toStdString();
    tab->runAction(JobAction::Hold);
    ASSERT_TRUE(farm.answer("jobhold", Message{"ack"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->confirmationLine()->text().isEmpty(); }, 5000));
    EXPECT_EQ(tab->confirmationLine()->text().toStdString(), "Job " + name + " held.");
    // The one box counted is the note shown before the hold; a second one would be a message that
    // it succeeded.
    EXPECT_EQ(boxes, 1) << "no box says it went through";
    // One millisecond before the time is up the text must still be there, and the next one clears
    // it.
    clock->advance(JobStatusTab::ConfirmationMs - 1);
    EXPECT_FALSE(tab->confirmationLine()->text().isEmpty());
    clock->advance(1);
    EXPECT_TRUE(tab->confirmationLine()->text().isEmpty()) << "the line clears after a while";
}

// Double-click shows the logs; Delete asks to cancel; an action the
// selection does not allow says why instead.
TEST_F(JobStatusTabCycle, DoubleClickAndDeleteAskTheirActions) {
    tab->resize(1024, 600);
    tab->show();
    ASSERT_TRUE(askedFirst());
    ASSERT_TRUE(farm.answer("joblist6", jobList({"job1", "job2"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 2; }, 5000));
    state.setIsOnline(true);
    QString dialog, box;
    // Takes the place of running the dialog. The name is recorded only for a logs popup, so any
    // other dialog leaves it empty and the comparison below fails.
    testKit.desktop.execDialog = [&](QDialog &d) {
        if (auto *logs = dynamic_cast<JobLogsPopup *>(&d)) dialog = logs->jobName;
        return int(QDialog::Rejected);
    };
    // Answering No means the question is recorded but the cancel is not confirmed.
    testKit.desktop.execBox = [&](QMessageBox &b) {
        box = b.text();
        return int(QMessageBox::No);
    };
    JobTableView *view = tab->table();
    const QModelIndex first = view->model()->index(0, ColSceneFile);
    // The rectangle is in viewport coordinates, so the mouse events go to the viewport and not to
    // the table itself.
    const QRect at = view->visualRect(first);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at.center());
    EXPECT_EQ(dialog.toStdString(), view->model()->index(0, ColJobNumber).data().toString().toStdString());

    // Acts on the row that the clicks above selected.
    QTest::keyClick(view, Qt::Key_Delete);
    EXPECT_TRUE(box.contains("Are you sure you want to cancel this job?")) << box.toStdString();

    // Two selected: Show Logs is off, and says why.
    view->selectAll();
    EXPECT_FALSE(tab->actionStates()[JobAction::ShowLogs]);
    EXPECT_EQ(tab->actionStates().reason(JobAction::ShowLogs), "Select one job only.");
    QMenu *menu = tab->actionMenu();
    ASSERT_NE(menu, nullptr);
    int separators = 0;
    for (QAction *a : menu->actions()) {
        // A separator is passed over before its data is read: with no data set, the number would
        // be 0 and could be taken for an action.
        if (a->isSeparator()) {
            ++separators;
            continue;
        }
        if (JobAction(a->data().toInt()) == JobAction::ShowLogs) {
            EXPECT_EQ(a->toolTip(), "Select one job only.");
        }
    }
    EXPECT_EQ(separators, 3);
    EXPECT_EQ(menu->actions().back()->text(), "Cancel") << "the destructive entry is last, apart";
    menu->close();
    state.setIsOnline(false);
}
