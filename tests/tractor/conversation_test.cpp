// One conversation on its own, given its collaborators by hand rather than
// by a tractor: how it ends when the farm goes away.
#include "FakeTractor.h"
#include "tractor/Conversation.h"
#include "tractor_testfarm.h"

#include "jobs/JobQueue.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vantorell;
using namespace tractortest;

namespace {

// Runs one conversation on its own thread against two local farms, then has the chosen farm hang
// up and checks how the conversation ends. Talk owns the collaborators and hands them out through
// parts(), so it must outlive that thread. The link asks for both farms' ports through a callback,
// and the test follows whichever port was picked.
struct Talk {
    TractorEnv env;
    TractorSetup setup = env.setup();
    TestFarm first;
    TestFarm second;
    FarmLink link{{LinkKey, setup.farmPublicKeyPem, [] { return FarmAddresses{{"127.0.0.1"}, {1}, {}}; },
                   [this] { return std::vector<int>{first.port(), second.port()}; }}};
    Inbox inbox;
    RequestClient requests{inbox, {[] { return true; }, [](const char *) { return 30.0; }, [] {
                                       return std::optional<double>();
                                   }}};
    TractorState state;
    ReceivedFiles received{{}, state, {}};
    JobQueue jobqueue{env.dir.str()};
    FakeTractor tractor;
    std::atomic<bool> shutdown{false};
    ConversationMemory memory;

    Talk() { inbox.open(); }
    ~Talk() {
        jobqueue.close();
        inbox.close();
    }
    Conversation::Parts parts() {
        return {setup, link, inbox, requests, state, received, jobqueue, tractor, shutdown, memory};
    }
};

}  // namespace

TEST(Conversation, AFarmThatGoesAwayEndsItOfflineOnAnotherPortThatAnswered) {
    Talk t;
    std::atomic<bool> threw{false};
    std::thread talking([&] {
        try {
            Conversation(t.parts()).run();
        } catch (...) {
            // An exception leaving the thread function would call std::terminate, so it is noted
            // here and checked after the join.
            threw = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return t.first.hasReceived("iam") || t.second.hasReceived("iam"); }));
    const int chosen = *t.link.port();
    const int other = chosen == t.first.port() ? t.second.port() : t.first.port();
    EXPECT_EQ(t.state.connected_farm(), "127.0.0.1:" + std::to_string(chosen));
    EXPECT_TRUE(t.env.online);
    // Both ports answered the probe before the farm goes away.
    ASSERT_TRUE(eventually([&] {
        // The size is checked first because at() throws for a key that is not listed. Comparing
        // with true rejects an empty entry as well as a false one: the switch needs the other port
        // to have answered.
        const auto r = t.link.ping_results();
        return r.size() == 2 && r.at({"127.0.0.1", other}) == std::optional<bool>(true);
    }));
    (chosen == t.first.port() ? t.first : t.second).hangUp();
    // Once joined, run() has ended, so the checks below see its final state.
    talking.join();

    EXPECT_TRUE(threw);
    EXPECT_EQ(t.link.port(), other);
    EXPECT_TRUE(t.env.logs.contains(fmt::format("Switching port from {} to {}", chosen, other)));
    EXPECT_TRUE(t.state.connected_farm().empty());
    EXPECT_FALSE(t.env.online);
    EXPECT_TRUE(t.env.logs.contains("Connection closed"));
}
