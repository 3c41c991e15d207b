// When a restart happens: at the first quiet period after it was asked for,
// at the latest the ceiling after the first request, at once when urgent.
#include "core/FarmSettings.h"
#include "updates/RestartScheduler.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace vantorell;

namespace {

class RestartSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        farmSettings().reset();
        setIntervals(150, 600);
    }
    void TearDown() override { farmSettings().reset(); }

    static void setIntervals(int idleMs, int ceilingMs) {
        farmSettings().set("RestartIdleTimeout", idleMs);
        farmSettings().set("RestartIdleMax", ceilingMs);
    }

    // Keeps the user busy (activity every 20 ms) until the signal or the limit.
    static void keepBusyUntil(RestartScheduler &s, QSignalSpy &spy, int limitMs) {
        QElapsedTimer clock;
        clock.start();
        while (spy.count() == 0 && clock.elapsed() < limitMs) {
            s.delay();
            QTest::qWait(20);
        }
    }

    const Subversion first{4.12, BuildType::stable, "/v/Mac 4.12"};
    const Subversion second{4.13, BuildType::beta, "/v/Mac 4.13 beta"};
};

TEST_F(RestartSchedulerTest, StartCountsAsActivity) {
    RestartScheduler s;
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    EXPECT_FALSE(s.isIdle());
    s.restart_soon(first);
    EXPECT_EQ(spy.count(), 0);  // not before a quiet period
    EXPECT_TRUE(s.ceilingTimer().isActive());
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_TRUE(s.isIdle());  // the quiet period, not the ceiling
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), first);
    // The ceiling does not ask a second time.
    EXPECT_FALSE(s.ceilingTimer().isActive());
    QTest::qWait(50);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(RestartSchedulerTest, SoonWhileIdleRestartsAtOnce) {
    RestartScheduler s;  // never busy: idle from the start
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.restart_soon(first);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), first);

}

TEST_F(RestartSchedulerTest, IdleAgainOnceActivityDiesDown) {
    RestartScheduler s;
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.delay();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isIdle(); }, 5000));
    EXPECT_EQ(spy.count(), 0);  // nothing was asked for
    s.restart_soon();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), std::nullopt);
}

TEST_F(RestartSchedulerTest, ContinuousActivityRestartsAtTheCeilingOfTheFirstRequest) {
    setIntervals(100000, 400);
    RestartScheduler s;
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    s.restart_soon(first);
    const int remainingAfterFirst = s.ceilingTimer().remainingTime();
    QTest::qWait(60);
    s.restart_soon(second);  // replaces the build, not the deadline
    EXPECT_LT(s.ceilingTimer().remainingTime(), remainingAfterFirst);
    keepBusyUntil(s, spy, 10000);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(s.isIdle());
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), second);
}

TEST_F(RestartSchedulerTest, NowRestartsAtOnceWhateverTheActivity) {
    RestartScheduler s;
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    s.delay();
    s.restart_now(second);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), second);
    EXPECT_FALSE(s.isRestartRequested());  // "now" is not a waiting request
    // With nothing waiting, a quiet period restarts nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isIdle(); }, 5000));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(RestartSchedulerTest, TheLaterRequestChoosesTheBuild) {
    RestartScheduler s;
    QSignalSpy spy(&s, &RestartScheduler::on_should_restart);
    s.init();
    s.restart_soon(first);
    s.restart_soon(second);
    ASSERT_TRUE(spy.wait(5000));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<OptionalSubversion>(), second);
}

TEST_F(RestartSchedulerTest, IntervalsAreReadWhenEachTimerStarts) {
    RestartScheduler s;
    s.init();
    EXPECT_EQ(s.idleTimer().interval(), 150);
    setIntervals(250, 900);
    s.delay();
    EXPECT_EQ(s.idleTimer().interval(), 250);
    s.restart_soon();
    EXPECT_EQ(s.ceilingTimer().interval(), 900);
}

}  // namespace
