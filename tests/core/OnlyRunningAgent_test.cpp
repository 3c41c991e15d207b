// The single-instance lock over the stand-in platform: four attempts, a
// one-second wait after each failure, the macOS-family flock and the Windows
// named event.
#include "core/OnlyRunningAgent.h"
#include "core/platform/linux/LinuxPlatform.h"
#include "core/platform/stub/StubPlatform.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

using namespace vantorell;
using platform::StubPlatform;

namespace {

// Records the waits; runs an optional action during the n-th wait.
struct WaitRecorder {
    // Seconds asked for by each wait, in call order. Nothing really sleeps, so the tests can check
    // four one-second waits without spending the time.
    std::vector<long long> waits;
    // Keyed by the number of the wait, counted from 1, because wait() stores the duration before
    // it looks here. An action under 2 therefore runs after the second failed attempt and before
    // the third.
    std::map<int, std::function<void()>> during;
    OnlyRunningAgent::Wait wait() {
        // The callable keeps a pointer to this recorder, so the recorder must outlive the agent it
        // is given to; the tests declare it first.
        return [this](std::chrono::seconds s) {
            waits.push_back(s.count());
            if (auto it = during.find(int(waits.size())); it != during.end()) it->second();
        };
    }
};

struct Family {
    char separator;
    const char *name;
};
// Makes a failing parameter print as its name instead of as raw bytes.
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class SingleInstance : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        first = std::make_unique<StubPlatform>(GetParam().separator);
        // The folder has to exist before init, because the '/' family opens its pid file there and
        // a missing folder counts as a failed attempt.
        first->addDir(folder());
        // The second platform shares the files and locks of the first but counts its own attempts,
        // which is why the tests can expect 4 on one while the other has made 1.
        second = first->anotherProcess();
    }
    std::string folder() const { return GetParam().separator == '/' ? "/home/a/.local/share/Vantorell" : "C:\\V"; }
    // The two families lock in different ways and count in different fields; this picks the one
    // that the family under test uses.
    int attemptsOf(const StubPlatform &p) const {
        return GetParam().separator == '/' ? p.instanceLockAttempts : p.namedEventAttempts;
    }

    std::unique_ptr<StubPlatform> first, second;
};

TEST_P(SingleInstance, FirstAgentTakesItAtOnce) {
    WaitRecorder rec;
    OnlyRunningAgent agent(rec.wait());
    EXPECT_FALSE(agent.wasSuccessful.has_value()) << "absent until init";
    agent.init(*first, folder());
    EXPECT_EQ(agent.wasSuccessful, std::optional<bool>(true));
    EXPECT_TRUE(rec.waits.empty());
    EXPECT_EQ(attemptsOf(*first), 1);
}

TEST_P(SingleInstance, SecondAgentFailsFourTimesAndWaitsAfterEach) {
    OnlyRunningAgent running([](std::chrono::seconds) {});
    running.init(*first, folder());
    ASSERT_EQ(running.wasSuccessful, std::optional<bool>(true));

    WaitRecorder rec;
    if (GetParam().separator == '\\') {
        // Every failed attempt has closed its own handle before the wait.
        for (int i = 1; i <= 4; ++i) rec.during[i] = [&] { EXPECT_EQ(first->namedEventHandles("Vantorell Agent"), 1); };
    }
    OnlyRunningAgent duplicate(rec.wait());
    duplicate.init(*second, folder());
    EXPECT_EQ(duplicate.wasSuccessful, std::optional<bool>(false));
    EXPECT_EQ(rec.waits, (std::vector<long long>{1, 1, 1, 1})) << "the fourth failure waits too";
    EXPECT_EQ(attemptsOf(*second), 4);
    if (GetParam().separator == '\\') {
        // The handle left is the running agent's: four failed attempts have added none that stay
        // open.
        EXPECT_EQ(first->namedEventHandles("Vantorell Agent"), 1);
    }
}

// A second start whose running agent answers ends after one attempt, with no
// wait; one that gets no answer waits for the lock as before.
TEST_P(SingleInstance, ASecondStartTheRunningAgentAnswersEndsWithoutWaiting) {
    OnlyRunningAgent running([](std::chrono::seconds) {});
    running.init(*first, folder());
    ASSERT_EQ(running.wasSuccessful, std::optional<bool>(true));
    // The running agent keeps the lock through both rounds, so the result is false either way.
    // What changes is the cost: an answer gives one question and no wait, silence gives four
    // questions and four waits.
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        WaitRecorder rec;
        int asked = 0;
        OnlyRunningAgent second_(rec.wait());
        // The callback is asked after a failed attempt, before the wait that would follow it.
        second_.init(*second, folder(), [&] {
            ++asked;
            return answers;
        });
        EXPECT_EQ(second_.wasSuccessful, std::optional<bool>(false));
        EXPECT_EQ(second_.runningAnswered, answers);
        EXPECT_EQ(rec.waits.size(), answers ? 0u : 4u);
        EXPECT_EQ(asked, answers ? 1 : 4);
    }
}

TEST_P(SingleInstance, RestartedAgentSucceedsOnceItsPredecessorHasEnded) {
    // Held by pointer so that the action below can destroy it in the middle of the other agent's
    // init; destroying the agent is what gives up the lock.
    auto predecessor = std::make_unique<OnlyRunningAgent>([](std::chrono::seconds) {});
    predecessor->init(*first, folder());

    WaitRecorder rec;
    rec.during[2] = [&] { predecessor.reset(); };  // the old process ends during the second wait
    OnlyRunningAgent restarted(rec.wait());
    restarted.init(*second, folder());
    EXPECT_EQ(restarted.wasSuccessful, std::optional<bool>(true));
    EXPECT_EQ(rec.waits.size(), 2u);
    // Attempts 1 and 2 fail, the lock comes free during wait 2, and attempt 3 takes it: two waits,
    // three attempts.
    EXPECT_EQ(attemptsOf(*second), 3);
}

INSTANTIATE_TEST_SUITE_P(Families, SingleInstance, ::testing::Values(Family{'/', "MacFamily"}, Family{'\\', "Windows"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(InstanceLockMac, UnusableSettingsFolderFailsEveryAttempt) {
    StubPlatform p;
    WaitRecorder rec;
    OnlyRunningAgent agent(rec.wait());
    // A pid file that cannot be opened is handled like a lock held by someone else: the agent goes
    // through the same four attempts and waits, and reports false.
    agent.init(p, "/no/such/folder");
    EXPECT_EQ(agent.wasSuccessful, std::optional<bool>(false));
    EXPECT_EQ(rec.waits.size(), 4u);
}

TEST(InstanceLockMac, UsesThePidFileOfTheSettingsFolder) {
    StubPlatform p;
    p.addDir("/s");
    OnlyRunningAgent agent([](std::chrono::seconds) {});
    agent.init(p, "/s");
    // The agent is still in scope here, and the lock lasts as long as it does.
    EXPECT_TRUE(p.flockHeld("/s/pid"));
    EXPECT_EQ(p.fileContent("/s/pid"), std::optional<std::string>("")) << "nothing is written into it";
}

TEST(InstanceLockWindows, UsesTheNamedEventNotThePidFile) {
    StubPlatform p('\\');
    p.addDir("C:\\V");
    OnlyRunningAgent agent([](std::chrono::seconds) {});
    agent.init(p, "C:\\V");
    EXPECT_EQ(p.namedEventHandles("Vantorell Agent"), 1);
    EXPECT_FALSE(p.isFile("C:\\V\\pid"));
    EXPECT_EQ(p.instanceLockAttempts, 0);
}

// The real lock against a real second process.
TEST(InstanceLockReal, HeldByAnotherProcess) {
    testutil::TempDir dir;
    const std::string folder = dir.str();
    // The child's agent, kept alive in the child until it is released.
    std::unique_ptr<OnlyRunningAgent> first;
    testutil::HoldingChild child([&] {
        // Static, so that the platform is still there after this lambda has returned and while the
        // agent goes on holding the lock.
        static platform::LinuxPlatform mine;
        first = std::make_unique<OnlyRunningAgent>([](std::chrono::seconds) {});
        first->init(mine, folder);
        return first->wasSuccessful == std::optional<bool>(true);
    });
    // Without a lock held by the child, the attempts below would succeed at once and the count of
    // waits would mean nothing.
    ASSERT_TRUE(child.held());

    platform::LinuxPlatform p;
    WaitRecorder rec;
    OnlyRunningAgent second(rec.wait());
    // Attempts 1 to 3 fail and the fourth, which is the last, succeeds. Releasing one wait later
    // would be too late, as no attempt follows the fourth wait.
    rec.during[3] = [&] { child.release(); };  // the first agent ends during the third wait
    second.init(p, folder);
    EXPECT_EQ(second.wasSuccessful, std::optional<bool>(true));
    EXPECT_EQ(rec.waits.size(), 3u) << "three attempts failed while the other process held the lock";
}

}  // namespace
