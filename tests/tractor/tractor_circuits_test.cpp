// Choosing a port and a circuit: the probe, weights, backups, failover, and
// logging only the first failure of a run.
#include "tractor_testfarm.h"

#include <gmock/gmock.h>

#include <map>

using namespace vantorell;
using namespace tractortest;
using ::testing::ElementsAre;

namespace {

// A port on which nothing listens.
int deadPort() {
    TestFarm f;
    const int p = f.port();
    f.stop();
    return p;
}

}  // namespace

TEST(TractorCircuits, WeightsRepeatPrimariesFirstOneLeadsBackupsLast) {
    const FarmAddresses a{{"one", "two"}, {3, 1}, {"b1", "b2"}};
    for (int round = 0; round < 50; ++round) {
        const auto list = FarmLink::make_circuits_to_try(a);
        ASSERT_EQ(list.size(), 6u);
        EXPECT_EQ(list[0], "one");
        EXPECT_EQ(std::count(list.begin(), list.begin() + 4, "one"), 3);
        EXPECT_EQ(std::count(list.begin(), list.begin() + 4, "two"), 1);
        EXPECT_THAT((std::set<std::string>{list[4], list[5]}), (std::set<std::string>{"b1", "b2"}));
    }
}

TEST(TractorCircuits, FaultyWeightsDoNotLoop) {
    struct Case {
        FarmAddresses a;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {{{"one", "two"}, {0, 1}, {}}, {"two"}},
        {{{}, {}, {"b"}}, {"b"}},
        {{{"one"}, {0}, {}}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(FarmLink::make_circuits_to_try(c.a), c.expected);
}

TEST(TractorCircuits, ProbeChoosesTheOnlyLivePort) {
    TractorEnv env;
    TestFarm farm;
    const int dead = deadPort();
    env.useFarms({"127.0.0.1"}, {1}, {}, {dead, farm.port()});
    Tractor t(env.setup());
    t.start();
    EXPECT_TRUE(eventually([&] { return farm.hasReceived("iam"); }));
    EXPECT_EQ(t.port(), farm.port());
    EXPECT_TRUE(env.logs.contains("Chose port " + std::to_string(farm.port())));
    t.start_stopping();
    t.join();
    const auto results = t.ping_results();
    EXPECT_EQ(results.at({"127.0.0.1", dead}), std::optional<bool>(false));
    EXPECT_EQ(results.at({"127.0.0.1", farm.port()}), std::optional<bool>(true));
}

TEST(TractorCircuits, FirstPrimaryTriedFirstThenTheSecond) {
    // Only the second primary answers; the first connection still goes to
    // the first primary, fails, and the next attempt takes the second.
    TractorEnv env;
    TestFarm farm("127.0.0.2");
    env.useFarms({"127.0.0.3", "127.0.0.2"}, {1, 1}, {}, {farm.port()});
    Tractor t(env.setup());
    t.start();
    EXPECT_TRUE(eventually([&] { return farm.hasReceived("iam"); }));
    t.start_stopping();
    t.join();
    EXPECT_TRUE(env.logs.contains("Unable to connect to ('127.0.0.3', " + std::to_string(farm.port()) + ")"));
    EXPECT_TRUE(env.logs.contains("Connected to farm via 127.0.0.2:"));
}

TEST(TractorCircuits, ConnectsToTheCircuitOnThePortItAnsweredOn) {
    // The chosen port is the second circuit's; the first circuit answered the
    // probe only on its own port, which the connection then uses.
    TractorEnv env;
    TestFarm first("127.0.0.4");
    first.pongDelayMs = 400;
    TestFarm second("127.0.0.5");
    env.useFarms({"127.0.0.4", "127.0.0.5"}, {1, 0}, {}, {first.port(), second.port()});
    Tractor t(env.setup());
    t.start();
    EXPECT_TRUE(eventually([&] { return first.hasReceived("iam"); }));
    EXPECT_EQ(t.port(), second.port());
    EXPECT_FALSE(second.hasReceived("iam"));
    t.start_stopping();
    t.join();
}

TEST(TractorCircuits, BackupsServeWhenNoPrimaryAnswers) {
    TractorEnv env;
    TestFarm backup("127.0.0.6");
    env.useFarms({"127.0.0.7"}, {1}, {"127.0.0.6"}, {backup.port()});
    Tractor t(env.setup());
    t.start();
    EXPECT_TRUE(eventually([&] { return backup.hasReceived("iam"); }));
    t.start_stopping();
    t.join();
    EXPECT_EQ(t.ping_results().at({"127.0.0.6", backup.port()}), std::optional<bool>(true));
    EXPECT_EQ(t.ping_results().at({"127.0.0.7", backup.port()}), std::optional<bool>(false));
}

TEST(TractorCircuits, OnlyTheFirstFailureOfARunIsLogged) {
    TractorEnv env;
    env.useFarms({"127.0.0.1"}, {1}, {}, {deadPort()});
    Tractor t(env.setup());
    t.start();
    EXPECT_TRUE(eventually([&] { return env.logs.contains("Unable to establish a functional port"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // several more attempts, none of them logged
    t.start_stopping();
    t.join();
    EXPECT_EQ(env.logs.count("Unable to establish a functional port"), 1u);
    EXPECT_EQ(env.logs.count("Connection closed"), 1u);
    EXPECT_FALSE(env.logs.contains("Receiving: "));  // ended in its connect wait
}
