// When a restart happens: at the first quiet period after it was asked for,
// at the latest the ceiling after the first request, at once when urgent.
#include "FakeClock.h"
#include "core/FarmSettings.h"
#include "updates/RestartScheduler.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vantorell;

namespace {

class RestartSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { setIntervals(150, 600); }

    void setIntervals(int idleMs, int ceilingMs) {
        farmSettings.set("RestartIdleTimeout", idleMs);
        farmSettings.set("RestartIdleMax", ceilingMs);
    }

    // Keeps the user busy (activity every 20 ms) for `ms`, or until the signal.
    void keepBusyFor(RestartScheduler &s, QSignalSpy &spy, int ms) {
        for (int t = 0; t < ms && spy.count() == 0; t += 20) {
            s.delay();
            clock->advance(20);
        }
    }

    FarmSettings farmSettings;
    std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
    const Subversion first{4.12, BuildType::stable, "/v/Mac 4.12"};
    const Subversion second{4.13, BuildType::beta, "/v/Mac 4.13 beta"};
};

TEST_F(RestartSchedulerTest, StartCountsAsActivity) {
    RestartScheduler s(farmSettings, clock);
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    EXPECT_FALSE(s.isIdle());
    s.restart_soon(first);
    EXPECT_TRUE(s.ceilingTimer().isActive());
    clock->advance(149);
    EXPECT_EQ(spy.count(), 0);  // not before a quiet period
    clock->advance(1);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(s.isIdle());  // the quiet period, not the ceiling
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), first);
    // The ceiling does not ask a second time.
    EXPECT_FALSE(s.ceilingTimer().isActive());
    clock->advance(1000);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(RestartSchedulerTest, SoonWhileIdleRestartsAtOnce) {
    RestartScheduler s(farmSettings, clock);  // never busy: idle from the start
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.restart_soon(first);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), first);
}

TEST_F(RestartSchedulerTest, IdleAgainOnceActivityDiesDown) {
    RestartScheduler s(farmSettings, clock);
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.delay();
    clock->advance(149);
    EXPECT_FALSE(s.isIdle());
    clock->advance(1);
    ASSERT_TRUE(s.isIdle());
    EXPECT_EQ(spy.count(), 0);  // nothing was asked for
    s.restart_soon();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), std::nullopt);
}

TEST_F(RestartSchedulerTest, ContinuousActivityRestartsAtTheCeilingOfTheFirstRequest) {
    setIntervals(100000, 400);
    RestartScheduler s(farmSettings, clock);
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    s.restart_soon(first);
    clock->advance(60);
    s.restart_soon(second);  // replaces the build, not the deadline
    EXPECT_EQ(s.ceilingTimer().remainingTime(), 340);
    keepBusyFor(s, spy, 320);
    EXPECT_EQ(spy.count(), 0);
    keepBusyFor(s, spy, 10000);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(clock->elapsedMs(), 400) << "at the ceiling of the first request";
    EXPECT_FALSE(s.isIdle());
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), second);
}

TEST_F(RestartSchedulerTest, NowRestartsAtOnceWhateverTheActivity) {
    RestartScheduler s(farmSettings, clock);
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    s.delay();
    s.restart_now(second);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), second);
    EXPECT_FALSE(s.isRestartRequested());  // "now" is not a waiting request
    // With nothing waiting, a quiet period restarts nothing.
    clock->advance(150);
    ASSERT_TRUE(s.isIdle());
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(RestartSchedulerTest, TheLaterRequestChoosesTheBuild) {
    RestartScheduler s(farmSettings, clock);
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    s.restart_soon(first);
    s.restart_soon(second);
    clock->advance(1000);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), second);
}

TEST_F(RestartSchedulerTest, IntervalsAreReadWhenEachTimerStarts) {
    RestartScheduler s(farmSettings, clock);
    s.init();
    EXPECT_EQ(s.idleTimer().interval(), 150);
    setIntervals(250, 900);
    s.delay();
    EXPECT_EQ(s.idleTimer().interval(), 250);
    s.restart_soon();
    EXPECT_EQ(s.ceilingTimer().interval(), 900);
}

}  // namespace
