// What the window's coordinator tells the desktop of the farm's jobs, and
// where a click on the message leads.
#include "FakeClock.h"
#include "window_env.h"

#include "core/IniSettings.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/window/UI.h"
#include "ui/window/Window.h"

#include <nlohmann/json.hpp>

#include <QSystemTrayIcon>
#include <QTest>

#include <map>
#include <string>
#include <vector>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

// The farm's job list: job name to state.
Message jobList(const std::map<std::string, std::string> &jobs) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto &[name, state] : jobs)
        rows.push_back({name,
                        1765000000,
                        "Blender 4.2",
                        10,
                        nullptr,
                        "",
                        60,
                        state,
                        "100%",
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
                        10,
                        "CPU",
                        "",
                        "forward"});
    const nlohmann::ordered_json doc = {{"farmload", 10}, {"runninglow", nullptr},  {"runninghigh", nullptr},
                                        {"gpuload", 0},   {"gpupowerlow", nullptr}, {"gpupowerhigh", nullptr},
                                        {"joblist", rows}};
    return Message{"joblist6data", doc.dump()};
}

class UITell : public WindowEnv {
protected:
    void SetUp() override {
        WindowEnv::SetUp();
        agent.clock = clock;
        ui().trayAvailable = [] { return true; };
        ui().told = [this](const JobEvent &e) { told.push_back(e.job + " " + e.title); };
        state().setIsOnline(true);
    }
    void TearDown() override {
        ui().close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WindowEnv::TearDown();
    }
    // Answers the watch's first job-list request and waits for it to be taken.
    void firstList(const std::map<std::string, std::string> &jobs) {
        ASSERT_TRUE(agent.fakeFarm.answer("joblist6", jobList(jobs)));
        // The answer is read off the GUI thread and comes back through the queue.
        ASSERT_TRUE(QTest::qWaitFor([this] { return ui().jobEvents().started(); }, 5000));
    }
    void push(const std::map<std::string, std::string> &jobs) {
        emit agent.fakeFarm.on_pushed_job_list(
            std::make_shared<const JobListResult>(request::CurrentJobs::read(jobList(jobs))));
    }

    std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
    std::vector<std::string> told;
};

}  // namespace

// The first list is where things stand; later lists and pushes tell what
// changed, once per job, and nothing while the settings turn it off.
TEST_F(UITell, AJobThatEndsIsToldOnce) {
    ui().showSystrayIcon(*qApp);
    ASSERT_EQ(agent.fakeFarm.waiting("joblist6"), 1) << "asked at once";
    firstList({{"job1", "rendering"}, {"job2", "downloaded"}});
    clock->advance(ui().jobWatchInterval);
    ASSERT_TRUE(QTest::qWaitFor([this] { return agent.fakeFarm.waiting("joblist6") == 1; }, 5000));
    EXPECT_TRUE(told.empty()) << "job2 was done before";

    ASSERT_TRUE(agent.fakeFarm.answer("joblist6", jobList({{"job1", "downloaded"}, {"job2", "downloaded"}})));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !told.empty(); }, 5000));
    EXPECT_EQ(told, std::vector<std::string>{"job1 job1 is done"});

    // The same state pushed again is no news.
    push({{"job1", "downloaded"}});
    EXPECT_EQ(told.size(), 1u);

    iniSettings().setDesktopNotifications(false);
    push({{"job3", "auto-cancelled"}});
    EXPECT_EQ(told.size(), 1u) << "turned off";
    EXPECT_NE(iniText().find("desktopNotifications"), std::string::npos) << "kept in the settings file";
}

// A click on the message opens the window on the status tab with the job
// selected once the tab has the list.
TEST_F(UITell, AClickOnTheMessageShowsTheJob) {
    ui().showSystrayIcon(*qApp);
    firstList({{"job1", "rendering"}});
    push({{"job1", "cancelled"}});
    ASSERT_EQ(told, std::vector<std::string>{"job1 job1 was cancelled"});
    ASSERT_NE(ui().systrayIcon(), nullptr);
    emit ui().systrayIcon()->messageClicked();
    ASSERT_NE(ui().mainWindow(), nullptr);
    EXPECT_EQ(ui().mainWindow()->currentIndex(), Window::StatusIndex);
    clock->advance(0);
    ASSERT_TRUE(QTest::qWaitFor([this] { return agent.fakeFarm.waiting("joblist6") > 0; }, 5000));
    ASSERT_TRUE(agent.fakeFarm.answer("joblist6", jobList({{"job0", "rendering"}, {"job1", "cancelled"}})));
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return ui().mainWindow()->statusTab().selectedNames() == std::vector<std::string>{"job1"}; }, 5000));
}

// The user's own cancel, from the window or the command line, is not told.
TEST_F(UITell, TheUsersOwnCancelIsNotTold) {
    ui().showSystrayIcon(*qApp);
    firstList({{"job1", "rendering"}, {"job2", "rendering"}});
    emit state().on_cancelled_here({"job1"});
    push({{"job1", "cancelled"}, {"job2", "cancelled"}});
    EXPECT_EQ(told, std::vector<std::string>{"job2 job2 was cancelled"});
}
