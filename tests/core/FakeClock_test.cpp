// The clock tests move by hand fires what falls due, in order, each timer at
// its own moment, and nothing early.
#include "FakeClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::FakeClock;

TEST(FakeClock, FiresWhatFallsDueInOrderEachAtItsMoment) {
    FakeClock clock;
    const QDateTime start = clock.now();
    std::vector<std::string> fired;
    auto late = clock.timer([&] { fired.push_back("late@" + std::to_string(start.msecsTo(clock.now()))); });
    auto early = clock.timer([&] { fired.push_back("early@" + std::to_string(start.msecsTo(clock.now()))); });
    auto every = clock.timer([&] { fired.push_back("every@" + std::to_string(start.msecsTo(clock.now()))); }, true);
    late->start(300);
    early->start(100);
    every->start(250);
    clock.advance(99);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(early->remainingTime(), 1);
    clock.advance(600);
    EXPECT_EQ(fired, (std::vector<std::string>{"early@100", "every@250", "late@300", "every@500"}));
    EXPECT_FALSE(early->isActive()) << "a single shot ends when it fires";
    EXPECT_TRUE(every->isActive());
    EXPECT_EQ(start.msecsTo(clock.now()), 699);
}

TEST(FakeClock, ATimerStartedOrStoppedWhileFiringIsTakenAsItIsThen) {
    FakeClock clock;
    int ticks = 0, others = 0;
    std::unique_ptr<vantorell::ClockTimer> other = clock.timer([&] { ++others; });
    std::unique_ptr<vantorell::ClockTimer> tick;
    tick = clock.timer([&] {
        // Restarts itself, as a refresh cycle does, and stops the other.
        if (++ticks < 3) tick->start(10);
        other->stop();
    });
    tick->start(0);
    other->start(15);
    clock.advance(0);
    EXPECT_EQ(ticks, 1) << "a zero interval falls due at the next advance";
    clock.advance(100);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(clock.running(), 0);
    other.reset();  // a timer may go before its clock
    EXPECT_FALSE(clock.advanceToNextTimer());
}
