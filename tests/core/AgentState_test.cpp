// The agent state: platform facts, the account identifier, the online flag, the farm's
// render applications and the keep-awake rules.
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/stub/StubPlatform.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <thread>

using namespace vantorell;

namespace {

class AgentStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setCurrent(&stub_);
        iniSettings().open(dir_.str() + "/Vantorell Agent.ini");
    }
    void TearDown() override { platform::setCurrent(nullptr); }
    std::string ini() const { return testutil::readFile(dir_.file("Vantorell Agent.ini")); }

    testutil::TempDir dir_;
    platform::StubPlatform stub_{'/'};
};

}  // namespace

TEST_F(AgentStateTest, PlatformFactsFollowThePathSeparator) {
    AgentState mac;
    EXPECT_TRUE(mac.isMac);
    EXPECT_FALSE(mac.isPc);
    EXPECT_EQ(mac.platform_name, "Mac");
    EXPECT_EQ(mac.appFullFileName, "Vantorell Agent.app");
    platform::StubPlatform windows('\\');
    platform::setCurrent(&windows);
    AgentState pc;
    EXPECT_TRUE(pc.isPc);
    EXPECT_EQ(pc.platform_name, "PC");
    EXPECT_EQ(pc.appFullFileName, "Vantorell Agent.exe");
    platform::setCurrent(&stub_);
}

TEST_F(AgentStateTest, StartValues) {
    AgentState g;
    EXPECT_FALSE(g.isOnline());
    EXPECT_EQ(g.agentGuid(), "");
    EXPECT_EQ(g.pricingCaveat, "");
    EXPECT_TRUE(g.badEmailAddresses.empty());
    EXPECT_EQ(g.latest_known_tos_version, 0.0);
    EXPECT_TRUE(g.latest_farm_render_app_full_names().empty());
    EXPECT_FALSE(g.preventing_os_sleep());
    EXPECT_TRUE(g.is_okay_to_quit_for_sleep);
}

TEST_F(AgentStateTest, AgentGuidIsTheBareOneAndTheHostName) {
    AgentState g;
    iniSettings().setHostName("studio7");
    g.setBareAgentGuid("a1b2c3");
    EXPECT_EQ(g.bareAgentGuid(), "a1b2c3");
    EXPECT_EQ(g.agentGuid(), "a1b2c3-studio7");
    EXPECT_NE(ini().find("AgentGUID = a1b2c3"), std::string::npos);

    g.setBareAgentGuid(std::nullopt);
    EXPECT_EQ(g.bareAgentGuid(), std::nullopt);
    EXPECT_EQ(g.agentGuid(), "");
    EXPECT_EQ(ini().find("AgentGUID"), std::string::npos);
}

TEST_F(AgentStateTest, OnlineSignalOnlyOnRealChangeAndFromAnyThread) {
    AgentState g;
    QSignalSpy spy(&g, &AgentState::onIsOnlineChanged);
    std::thread tractor([&] {
        g.setIsOnline(true);
        g.setIsOnline(true);
    });
    tractor.join();
    EXPECT_TRUE(g.isOnline());
    EXPECT_EQ(spy.count(), 1);
    g.setIsOnline(false);
    g.setIsOnline(false);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(AgentStateTest, RenderAppSupport) {
    AgentState g;
    EXPECT_TRUE(g.is_render_app_supported("Maya 2024"));  // nothing learned yet: all
    QSignalSpy spy(&g, &AgentState::on_farm_render_app_full_names_changed);
    g.set_latest_farm_render_app_full_names({"cinema4d2024", "blender4.1", "modo161"});
    g.set_latest_farm_render_app_full_names({"cinema4d2024", "blender4.1", "modo161"});
    EXPECT_EQ(spy.count(), 1);
    struct Case {
        const char *name;
        bool supported;
    } cases[] = {
        {"Cinema4D 2024", true},  // blanks removed, lower case
        {"Blender 4.1", true},    // dots kept
        {"Modo 16.1", true},      // dots removed
        {"Maya 2024", false},    {"Blender 4.2", false},
    };
    for (const auto &c : cases) EXPECT_EQ(g.is_render_app_supported(c.name), c.supported) << c.name;
}

TEST_F(AgentStateTest, KeepAwakeHoldsOnceAndSignalsOnce) {
    AgentState g;
    QSignalSpy spy(&g, &AgentState::on_preventing_os_sleep_changed);
    g.set_preventing_os_sleep(true);
    g.set_preventing_os_sleep(true);
    EXPECT_TRUE(g.preventing_os_sleep());
    EXPECT_EQ(stub_.keepAwakeHoldCalls, 1);
    EXPECT_EQ(spy.count(), 1);
    g.set_preventing_os_sleep(false);
    EXPECT_EQ(stub_.keepAwakeReleaseCalls, 1);
    EXPECT_FALSE(stub_.keepAwakeHeld);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(AgentStateTest, KeepAwakeRefusedByTheSystemChangesNothing) {
    testutil::LogCapture logs;
    AgentState g;
    QSignalSpy spy(&g, &AgentState::on_preventing_os_sleep_changed);
    stub_.keepAwakeFails = true;
    g.set_preventing_os_sleep(true);
    EXPECT_FALSE(g.preventing_os_sleep());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(logs.contains("failed to set preventing_os_sleep to True"));
}

TEST_F(AgentStateTest, CloseReleasesTheHoldWithoutSignal) {
    testutil::LogCapture logs;
    AgentState g;
    g.set_preventing_os_sleep(true);
    QSignalSpy spy(&g, &AgentState::on_preventing_os_sleep_changed);
    g.close();
    EXPECT_FALSE(g.preventing_os_sleep());
    EXPECT_FALSE(stub_.keepAwakeHeld);
    EXPECT_EQ(spy.count(), 0);

    // Nothing held: nothing released.
    g.close();
    EXPECT_EQ(stub_.keepAwakeReleaseCalls, 1);

    g.set_preventing_os_sleep(true);
    stub_.keepAwakeFails = true;
    g.close();
    EXPECT_TRUE(logs.contains("failed to clear preventing_os_sleep on close"));
}
