// The job status tab keeps the rows the farm sends as before: a row whose
// bytes changed changes on screen, the others stay the rows made before, and
// a list that cannot be read keeps the last one on screen.
#include "FakeClock.h"
#include "FakeTractor.h"
#include "Sandbox.h"
#include "TestKit.h"
#include "core/AgentState.h"
#include "core/FarmSettings.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/jobstatus/JobTableModel.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <map>
#include <set>

using namespace vantorell;
using tractortest::FakeTractor;
using Json = nlohmann::ordered_json;

namespace {

// The farm's "joblist6" reply: these jobs rendering, each at its progress.
Message jobList(const std::map<std::string, std::string> &progress) {
    // The map hands the jobs over in name order. A row has no keys, so a value means what its
    // place says: the name is at place 0 and the progress at place 8. Adding or dropping an entry
    // shifts the meaning of all that follow it.
    Json rows = Json::array();
    for (const auto &[name, done] : progress)
        rows.push_back(Json::array({name,
                                    1765000000,
                                    "Blender 4.2",
                                    10,
                                    nullptr,
                                    "",
                                    60,
                                    "rendering",
                                    done,
                                    "scene.blend",
                                    "",
                                    "",
                                    "abc123-workstation",
                                    0.5,
                                    0,
                                    0,
                                    "",
                                    0,
                                    "abc123-workstation",
                                    "/out",
                                    0,
                                    "CPU",
                                    "",
                                    "forward"}));
    // The values beside the job list are the same in each reply, so two replies differ only in the
    // progress passed in.
    const Json doc = {{"farmload", 10},         {"runninglow", nullptr},   {"runninghigh", nullptr}, {"gpuload", 0},
                      {"gpupowerlow", nullptr}, {"gpupowerhigh", nullptr}, {"joblist", rows}};
    return Message{"joblist6data", doc.dump()};
}

// Puts a tab on a fake farm and a fake clock, so a refresh happens only when a test moves the
// clock and ends only when the test answers it. The two snapshot helpers key rows by job name,
// which makes the order of the rows irrelevant to the comparisons.
class JobStatusTabRows : public ::testing::Test, public testsupport::Sandbox {
protected:
    void SetUp() override {
        // The ini folder is pointed at the sandbox before the settings are opened, so the order of
        // these calls matters.
        Folders f = folders();
        f.ini = dir.str();
        useFolders(f);
        openSettings();
        state.setBareAgentGuid(std::string("abc123"));
        testKit.images.load();
        // Set before the tab is made. The tests advance the clock by this same constant, so a
        // refresh falls due on each step.
        farmSettings.set("JobStatusRefreshInterval", Interval);
        tab = std::make_unique<JobStatusTab>(
            nullptr, [] { return true; }, farm, state, farmSettings, testKit.kit(), clock);
        tab->resize(1024, 600);
        tab->show();
    }
    // The tab goes first, so that clearing the GUID cannot reach a tab still on screen.
    void TearDown() override {
        tab.reset();
        state.setBareAgentGuid(std::nullopt);
    }
    // The progress each job shows, as the view has it.
    std::map<std::string, QString> shownProgress() const {
        // Read through the table's own model rather than the tab's, so this is the text a user
        // would see.
        std::map<std::string, QString> out;
        const QAbstractItemModel *view = tab->table()->model();
        for (int r = 0; r < view->rowCount(); ++r)
            out[view->index(r, ColJobNumber).data().toString().toStdString()] =
                view->index(r, ColProgress).data().toString();
        return out;
    }
    // A revision is only compared with an earlier one of the same job: equal means the row was
    // kept, different means it was made again.
    std::map<std::string, std::uint64_t> revisions() const {
        std::map<std::string, std::uint64_t> out;
        for (const JobRow &r : tab->model()->rows()) out[r.name] = r.revision;
        return out;
    }

    static constexpr int Interval = 5000;
    std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
    FakeTractor farm;
    AgentState state;
    FarmSettings farmSettings;
    testsupport::TestKit testKit;
    // Declared last so that it is destroyed before the farm, state and settings it was given.
    std::unique_ptr<JobStatusTab> tab;
};

}  // namespace

TEST_F(JobStatusTabRows, AChangedRowChangesOnScreenTheOthersAreKept) {
    // No time passes, but what is already due runs, which starts the first refresh.
    clock->advance(0);
    ASSERT_EQ(farm.waiting("joblist6"), 1);
    ASSERT_TRUE(farm.answer("joblist6", jobList({{"job1", "10%"}, {"job2", "10%"}, {"job3", "10%"}})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 3; }, 5000));
    const auto first = revisions();

    // One reply and what it should do. The progress is the whole list, not a difference; the names
    // in changed must be both announced by the model and given a new revision.
    struct Step {
        const char *what;
        std::map<std::string, std::string> progress;
        std::set<std::string> changed;  // rows announced as changed
    };
    // The steps build on each other. In the last one job2 stays at the 55% of the first step, so
    // only job1 (10% to 20%) and job3 (10% to 30%) count as changed.
    const Step steps[] = {
        {"one job renders on", {{"job1", "10%"}, {"job2", "55%"}, {"job3", "10%"}}, {"job2"}},
        {"the same list again", {{"job1", "10%"}, {"job2", "55%"}, {"job3", "10%"}}, {}},
        {"two jobs render on", {{"job1", "20%"}, {"job2", "55%"}, {"job3", "30%"}}, {"job1", "job3"}},
    };
    std::map<std::string, QString> expected{{"job1", "10%"}, {"job2", "10%"}, {"job3", "10%"}};
    auto before = first;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        std::set<std::string> announced;
        // The slot writes to a set that lives for one step only, so the connection has to be cut
        // before the step ends.
        const auto spy = QObject::connect(tab->model(), &QAbstractItemModel::dataChanged,
                                          [&](const QModelIndex &from, const QModelIndex &to) {
                                              // Both ends of the range are included. A signal
                                              // spanning rows 0 to 2 would announce all three jobs
                                              // and fail a step where only job2 changed.
                                              for (int r = from.row(); r <= to.row(); ++r)
                                                  announced.insert(tab->model()->rows()[size_t(r)].name);
                                          });
        // Counted before the answer, because the repeated list changes no row and leaves nothing
        // else to wait for.
        const int shown = tab->listsShown();
        // The interval runs from the end of a refresh, so the clock may move only once the last
        // one is over.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->refreshInFlight(); }, 5000));
        clock->advance(Interval);
        ASSERT_TRUE(farm.answer("joblist6", jobList(s.progress)));
        // The prepared list comes back through the event queue.
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->listsShown() > shown; }, 5000));
        QObject::disconnect(spy);
        for (const auto &[name, done] : s.progress) expected[name] = QString::fromStdString(done);
        EXPECT_EQ(shownProgress(), expected);
        EXPECT_EQ(announced, s.changed);
        const auto now = revisions();
        for (const auto &[name, revision] : now) {
            if (s.changed.count(name))
                EXPECT_NE(revision, before.at(name)) << name << " is made again";
            else
                EXPECT_EQ(revision, before.at(name)) << name << " is the row made before";
        }
        // Each step is measured against the one before it, not against the first list.
        before = now;
    }
}

// A list the farm sends that cannot be read is a refresh without an answer:
// the last list stays and the quiet line says so; the next good list shows.
TEST_F(JobStatusTabRows, AListThatCannotBeReadKeepsTheLastOne) {
    clock->advance(0);
    ASSERT_TRUE(farm.answer("joblist6", jobList({{"job1", "10%"}, {"job2", "10%"}})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 2; }, 5000));
    // In turn: no JSON at all, valid JSON whose row has a single cell, JSON cut off in the middle,
    // and a row with 99 where the good rows have null.
    const char *const unreadable[] = {
        "not JSON",
        R"({"joblist": [["job1"]]})",
        R"({"farmload": 1, "joblist": [["job1"], )",
        // A power level the farm does not have.
        R"({"farmload": 1, "runninglow": null, "runninghigh": null, "gpuload": 0, "gpupowerlow": null,)"
        R"( "gpupowerhigh": null, "joblist": [["job1", 1765000000, "Blender 4.2", 10, 99]]})",
    };
    // Each text goes through a bad reply, a good one at 40% and a good one at 10%, so the next
    // text starts from the same list.
    for (const char *text : unreadable) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->refreshInFlight(); }, 5000));
        clock->advance(Interval);
        ASSERT_TRUE(farm.answer("joblist6", Message{"joblist6data", text}));
        // The rows do not change on a failed refresh, so the quiet line is the only sign that it
        // has been handled.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
        EXPECT_EQ(tab->model()->rowCount(), 2);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->refreshInFlight(); }, 5000));
        clock->advance(Interval);
        // 40% differs from what is on screen, so seeing it proves that the new list was taken.
        ASSERT_TRUE(farm.answer("joblist6", jobList({{"job1", "40%"}, {"job2", "10%"}})));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->staleLine()->text().isEmpty(); }, 5000));
        EXPECT_EQ(shownProgress().at("job1"), "40%");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->refreshInFlight(); }, 5000));
        clock->advance(Interval);
        ASSERT_TRUE(farm.answer("joblist6", jobList({{"job1", "10%"}, {"job2", "10%"}})));
        // The quiet line is already empty here, so the wait is on the progress itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownProgress().at("job1") == "10%"; }, 5000));
    }
}
