// The farm link alone, on a bare engine and without a tractor thread: the
// port it chooses, the port it switches to, and the circuits it leaves out.
#include "tractor/FarmLink.h"
#include "tractor_testfarm.h"

#include <gtest/gtest.h>

using namespace vantorell;
using namespace tractortest;

namespace {

// Drives a FarmLink directly against local farms to check which port it chooses, when it switches
// and which circuits it still offers. The link's callbacks read addresses and ports at the time of
// the call, so a test fills them in after construction but before using the link. Connections are
// added to the engine, which the destructor closes.
struct Link {
    LogCapture logs;
    FarmAddresses addresses{{"127.0.0.1"}, {1}, {}};
    std::vector<int> ports;
    FarmLink link{{LinkKey, RsaPrivateKey::fromPem(fttest::TestFarmPrivateKeyPem).publicKeyPem(),
                   [this] { return addresses; }, [this] { return ports; }}};
    FarmTalk engine{[](std::string_view) {}};

    ~Link() { engine.close(); }
};

// Gives a port number that a farm held until it was stopped, so that a probe of it finds no farm.
int deadPort() {
    TestFarm f;
    const int p = f.port();
    f.stop();
    return p;
}

}  // namespace

TEST(FarmLink, AFailedConversationSwitchesOnlyToAnotherPortThatAnswered) {
    struct Case {
        const char *name;
        bool secondAnswers;
    };
    for (const Case &k : {Case{"two live ports", true}, Case{"one live port", false}}) {
        SCOPED_TRACE(k.name);
        Link l;
        TestFarm first;
        TestFarm second;
        const int secondPort = k.secondAnswers ? second.port() : deadPort();
        l.ports = {first.port(), secondPort};
        ASSERT_TRUE(l.link.init_port());
        const int chosen = *l.link.port();
        // Both were probed; waiting for the one that did not answer first.
        ASSERT_TRUE(eventually([&] {
            // An entry passes once it holds a value, even false, so a port that failed its probe
            // counts too. Waiting for true would never succeed in the one-live-port case.
            const auto r = l.link.ping_results();
            return r.size() == 2 && r.at({"127.0.0.1", first.port()}) && r.at({"127.0.0.1", secondPort});
        }));
        l.link.switch_port_if_feasible();
        if (k.secondAnswers) {
            const int other = chosen == first.port() ? secondPort : first.port();
            EXPECT_EQ(l.link.port(), other);
            EXPECT_TRUE(l.logs.contains(fmt::format("Switching port from {} to {}", chosen, other)));
        } else {
            EXPECT_EQ(chosen, first.port());
            EXPECT_EQ(l.link.port(), first.port());
            EXPECT_FALSE(l.logs.contains("Switching port"));
        }
    }
}

TEST(FarmLink, OnceAPrimaryIsConnectedNoBackupIsTried) {
    Link l;
    TestFarm farm;
    l.addresses = {{"127.0.0.1"}, {1}, {"127.0.0.9"}};
    l.ports = {farm.port()};
    l.link.begin_conversation();
    ASSERT_TRUE(l.link.add_connection(l.engine, true));
    EXPECT_EQ(l.link.last_used(), (FarmAddress{"127.0.0.1", farm.port()}));
    EXPECT_EQ(l.link.farm_circuits_to_try(), std::vector<std::string>{"127.0.0.9"});
    ASSERT_TRUE(l.link.add_connection(l.engine, true));
    EXPECT_EQ(l.link.last_used(), (FarmAddress{"127.0.0.1", farm.port()}));
    EXPECT_TRUE(l.link.farm_circuits_to_try().empty());
    EXPECT_EQ(l.engine.connections(), 2u);
}

TEST(FarmLink, WithoutAnAnsweringPortNoConnectionIsTriedAndOnlyAskedFailuresAreLogged) {
    Link l;
    l.ports = {deadPort()};
    EXPECT_FALSE(l.link.add_connection(l.engine, false));
    EXPECT_FALSE(l.logs.contains("Unable to establish a functional port"));
    EXPECT_FALSE(l.link.add_connection(l.engine, true));
    // A count of one after both calls shows that the call with false logged nothing and the call
    // with true logged once.
    EXPECT_EQ(l.logs.count("Unable to establish a functional port"), 1u);
    EXPECT_FALSE(l.link.port());
    EXPECT_EQ(l.engine.connections(), 0u);
}
