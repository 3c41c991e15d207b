// The job status tab's refresh cycle with a fake tractor: every refresh ends,
// answered or not, and the next one follows; a failed one keeps the last list
// on screen and says since when.
#include "FakeTractor.h"
#include "Sandbox.h"

#include "core/FarmSettings.h"
#include "core/Globals.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Images.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

using namespace vantorell;
using tractortest::FakeTractor;
using Json = nlohmann::ordered_json;

namespace {

// The farm's "joblist6" reply with these jobs, rendering.
Message jobList(const std::vector<std::string> &names) {
    Json rows = Json::array();
    for (const auto &n : names)
        rows.push_back(Json::array({n, 1765000000, "Blender 4.2", 10, nullptr, "", 60, "rendering", "10%",
                                    "scene.blend", "", "", "abc123-workstation", 0.5, 0, 0, "", 60, "abc123-workstation",
                                    "/out", 0, "CPU", "", "forward"}));
    const Json doc = {{"farmload", 10},  {"runninglow", nullptr}, {"runninghigh", nullptr}, {"gpuload", 0},
                      {"gpupowerlow", nullptr}, {"gpupowerhigh", nullptr}, {"joblist", rows}};
    return Message{"joblist6data", doc.dump()};
}

class JobStatusTabCycle : public ::testing::Test, public testsupport::Sandbox {
protected:
    void SetUp() override {
        Folders f = folders();
        f.ini = dir.str();
        useFolders(f);
        openSettings();
        Globals().setBareAgentGuid(std::string("abc123"));
        images().load();
        farmSettings().set("JobStatusRefreshInterval", 50);
        tab = std::make_unique<JobStatusTab>(nullptr, [] { return true; }, &farm);
    }
    void TearDown() override {
        tab.reset();
        JobStatusTab::static_jobs().reset();
        Globals().setBareAgentGuid(std::nullopt);
        farmSettings().reset();
    }
    // Waits for the tab to ask for the list again.
    bool asked() {
        return QTest::qWaitFor([&] { return farm.waiting("joblist6") == 1; }, 5000);
    }

    FakeTractor farm;
    std::unique_ptr<JobStatusTab> tab;
};

}  // namespace

TEST_F(JobStatusTabCycle, AFailedRefreshKeepsTheListAndTheNextFollows) {
    ASSERT_TRUE(asked());
    ASSERT_TRUE(farm.fail("joblist6"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
    EXPECT_EQ(tab->staleLine()->text(), "The farm did not answer") << "nothing was shown yet";

    ASSERT_TRUE(asked()) << "the cycle went on";
    ASSERT_TRUE(farm.answer("joblist6", jobList({"job1", "job2"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 2; }, 5000));
    EXPECT_TRUE(tab->staleLine()->text().isEmpty());

    // Every way a refresh can fail leaves the list and asks again.
    std::vector<std::string> names{"job1", "job2"};
    for (const auto kind : {FarmError::Kind::NoAnswer, FarmError::Kind::Refused, FarmError::Kind::Unreadable}) {
        ASSERT_TRUE(asked());
        ASSERT_TRUE(farm.fail("joblist6", kind, "why"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
        EXPECT_TRUE(tab->staleLine()->text().startsWith("Last updated "));
        EXPECT_EQ(tab->model()->rowCount(), int(names.size())) << "the last list stays";
        ASSERT_TRUE(asked());
        names.push_back("job" + std::to_string(names.size() + 1));
        ASSERT_TRUE(farm.answer("joblist6", jobList(names)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->staleLine()->text().isEmpty(); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == int(names.size()); }, 5000));
    }
    // A reply that cannot be read at all is a failed refresh too.
    ASSERT_TRUE(asked());
    ASSERT_TRUE(farm.answer("joblist6", Message{"joblist6data", "not json"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->staleLine()->text().isEmpty(); }, 5000));
    EXPECT_EQ(tab->model()->rowCount(), int(names.size()));
    EXPECT_TRUE(asked());
}

// The list the farm pushes on its own is shown like an answered refresh.
TEST_F(JobStatusTabCycle, APushedListIsShown) {
    ASSERT_TRUE(asked());
    auto list = std::make_shared<JobListResult>();
    list->jobs.push_back(Job::from_map({{"jobname", "job9"}, {"clientstate", "rendering"}}));
    emit farm.on_pushed_job_list(list);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model()->rowCount() == 1; }, 5000));
    EXPECT_EQ(tab->model()->rows()[0].name, "job9");
}
