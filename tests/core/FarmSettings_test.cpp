// Farm-tunable settings: defaults, typed lookups, ports and addresses, and the
// two answer handlers of the refresh.
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "core/AgentState.h"
#include "core/platform/stub/StubPlatform.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vantorell;
using json = nlohmann::ordered_json;

namespace {

// The counts matter: two urls go with two weights, because update_farm_addresses refuses lists of
// different lengths. Both the reset in SetUp and the comparisons in the address tests start from
// this value.
const FarmAddresses startAddresses{{"a.farm.example", "b.farm.example"}, {1, 1}, {"c.farm.example", "d.farm.example"}};

// Ports, addresses, power levels and the current platform are reached through free functions and
// so outlive a test, while settings_ and globals_ are new for each one. SetUp therefore puts the
// shared values into a known state before the test body runs.
class FarmSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // setCurrent takes a bare pointer, so stub_ has to live as long as it is the current
        // platform. The '/' it was built with selects the macOS rules, which decide whether init()
        // adds a backslash to the refused characters.
        platform::setCurrent(&stub_);
        update_farm_ports({48781, 443});
        setFarmAddresses(startAddresses);
        // A copy of the table itself, not of the pointer, because one test replaces the table with
        // a single level and TearDown must be able to put the full one back.
        savedPowerLevels_ = *powerLevels();
        // The three callbacks stand in for the tractor in the order the updater expects them: ask
        // for the new parameters, ask for the old ones, reset the connections. Here they only
        // count, so no test needs a network. They must be in place before init(), which calls the
        // first one straight away.
        updater_.setTractor({[this] { ++farmRequests_; }, [this] { ++oldFarmRequests_; }, [this] { ++resets_; }});
    }
    // Ports and addresses are not restored here, since the next SetUp overwrites them. The
    // platform pointer is cleared because stub_ is destroyed with the fixture.
    void TearDown() override {
        setPowerLevels(savedPowerLevels_);
        platform::setCurrent(nullptr);
    }

    // Builds an old-style answer whose ports, addresses and power levels are read from the current
    // values, so handling it finds no change in them. A test then alters just the field it is
    // about. The first e-mail address has blanks and capitals on purpose, to show that the handler
    // normalises what it stores.
    OldFarmParameters sameAsNow() const {
        OldFarmParameters p;
        p.power_levels = *powerLevels();
        p.pricing_caveat = "Prices may change.";
        p.ports = PORTS();
        p.bad_emails = std::vector<std::string>{"  Spam@Example.COM ", "x@y.z"};
        p.addresses = ADDRESSES().toJson();
        p.render_app_full_names = std::vector<std::string>{"blender4.1"};
        return p;
    }

    platform::StubPlatform stub_{'/'};
    AgentState globals_;
    FarmSettings settings_;
    // Holds a reference to settings_ and a pointer to globals_, so it is declared after both:
    // members are built in order of declaration and destroyed in reverse, which keeps the two
    // alive for as long as the updater exists.
    UpdateFarmSettings updater_{settings_, &globals_};
    PowerLevelTable savedPowerLevels_;
    int farmRequests_ = 0, oldFarmRequests_ = 0, resets_ = 0;
};

}  // namespace

TEST_F(FarmSettingsTest, BuiltInDefaults) {
    const FarmSettings &s = settings_;
    struct IntCase {
        const char *key;
        long long value;
    } ints[] = {
        {"TractorSmallFile", 0},
        {"TractorConcurrentChecksums", 8},
        {"TractorChunkSize", 131072},
        {"TractorCompressionLevel", 1},
        {"TractorCompressionNeeded", 75},
        {"TractorConcurrentUploads", 4},
        {"TractorConcurrentStatuses", 200},
        {"TractorConnectionLimit", 4},
        {"TractorConcurrentSmallFiles", 100},
        {"TractorPingInterval", 120},
        {"TractorPingTimeout", 60},
        {"TractorReceiveCheckInterval", 60},
        {"TractorReceiveCheckFileChunkSize", 1024},
        {"TractorReceiveCheckFileChunkCount", 10000},
        {"TractorBufferShrinkInterval", 300},
        {"UpdateVersionsInitialInterval", 90000},
        {"UpdateVersionsRepeatInterval", 7200000},
        {"UpdateVersionsTimeout", 5},
        {"UpdateNewsInitialInterval", 10000},
        {"UpdateNewsRepeatInterval", 43200000},
        {"UpdateNewsTimeout", 5},
        {"OutputFileTrackerMaintenanceInterval", 86400000},
        {"SubversionDownloadTimeout", 300000},
        {"SubversionDownloadRetryInterval", 7200000},
        {"SubversionMaxCount", 3},
        {"UpdateFarmSettingsInterval", 86400000},
        {"UpdateFarmSettingsTimeout", 10},
        {"RestartIdleTimeout", 1800000},
        {"RestartIdleMax", 64800000},
        {"PreventSleepHotUpdateInterval", 60000},
        {"PreventSleepColdUpdateInterval", 300000},
        {"FarmLoadRefreshInterval", 10000},
        {"JobStatusHoldDuration", 86400},
        {"JobStatusRefreshInterval", 5000},
        {"JobStatusTimeout", 10},
        {"JobInitTimeout", 5},
        {"AdditionalJobNumberTimeout", 5},
        {"OkayToQuitTimeout", 10},
        {"UpdateFarmLoadTimeout", 5},
        {"CancelJobTimeout", 10},
        {"RedirectJobOutputTimeout", 10},
        {"ChangeJobPowerTimeout", 10},
        {"ChangeJobBudgetTimeout", 10},
        {"HoldUnholdJobTimeout", 10},
        {"GetFarmLoadTimeout", 10},
        {"GetSliceLogsTimeout", 30},
        {"GetOldFarmSettingsTimeout", 5},
        {"UpdateNoteAgeInterval", 500},
        {"UpdateSmoothSlideInterval", 16},
    };
    // The type is checked apart from the value because getInt also accepts a real such as 6.0.
    // Without the first check, a default stored as 8.0 instead of 8 would pass unnoticed.
    for (const auto &c : ints) {
        EXPECT_TRUE(s.get(c.key).is_number_integer()) << c.key;
        EXPECT_EQ(s.getInt(c.key), c.value) << c.key;
    }
    EXPECT_DOUBLE_EQ(s.getDouble("TractorConnectionGoalModifier"), 1.0 / 30);
    // This default is stored as a real although it is a whole number, and an answer carrying the
    // integer 4 is still treated as equal to it.
    EXPECT_TRUE(s.get("TractorReconnectInterval").is_number_float());
    EXPECT_DOUBLE_EQ(s.getDouble("TractorReconnectInterval"), 4.0);
    EXPECT_DOUBLE_EQ(s.getDouble("SmoothSlideSpeed"), 0.3);
    EXPECT_EQ(s.getString("SubversionDownloadUserAgent"), "VantorellAgent");

    // Seven printable characters followed by the control characters 1 to 31, 38 in total. The
    // whole string is compared, so the order counts as well. The backslash is not part of the
    // default; init() appends it depending on the platform.
    std::string invalid = "<>?|:\"*";
    for (int c = 1; c <= 31; ++c) invalid += char(c);
    EXPECT_EQ(s.getString("JobBuilderInvalidCharacters"), invalid);

    using L = std::vector<std::string>;
    // The position in this list is part of the setting, so the comparison is by order and not just
    // by membership. It has 14 entries, a number the fallback test below relies on.
    EXPECT_EQ(s.getStringList("JobStatusStateOrder"),
              (L{"unsubmittable", "registering", "uploading", "uploaded", "analyzing", "GI pass", "rendering",
                 "merging", "suspended", "stitching", "downloading", "downloaded", "auto-cancelled", "cancelled"}));
    // "auto-cancelled" is left out here although "cancelled" is in, so the two states differ as
    // far as logs are concerned.
    EXPECT_EQ(s.getStringList("JobStatusShowLogsDisabledStates"),
              (L{"unsubmittable", "registering", "uploading", "uploaded", "merging", "stitching", "downloading",
                 "downloaded", "cancelled"}));
    EXPECT_EQ(s.getStringList("JobStatusChangePowerDisabledStates"),
              (L{"unsubmittable", "registering", "downloaded", "auto-cancelled", "cancelled"}));
    // Differs from the power list above by one state: "downloading" also blocks a change of
    // budget.
    EXPECT_EQ(s.getStringList("JobStatusChangeBudgetDisabledStates"),
              (L{"unsubmittable", "registering", "downloading", "downloaded", "auto-cancelled", "cancelled"}));
    EXPECT_EQ(s.getStringList("JobStatusHoldUnholdDisabledStates"),
              (L{"unsubmittable", "registering", "downloaded", "auto-cancelled", "cancelled"}));
    EXPECT_EQ(s.getStringList("JobStatusRedirectOutputDisabledStates"),
              (L{"unsubmittable", "registering", "downloaded", "auto-cancelled", "cancelled"}));
    // Names 13 of the 14 states, leaving "unsubmittable" as the one state in which resubmitting is
    // not disabled.
    EXPECT_EQ(s.getStringList("JobStatusResubmitDisabledStates"),
              (L{"registering", "uploading", "uploaded", "analyzing", "GI pass", "rendering", "merging", "suspended",
                 "stitching", "downloading", "downloaded", "auto-cancelled", "cancelled"}));
    EXPECT_EQ(s.getStringList("JobStatusCancelDisabledStates"),
              (L{"registering", "downloaded", "auto-cancelled", "cancelled"}));

    // Only the presence of the web values is checked, because their contents come from the
    // deployment. A name that is unknown altogether throws instead of yielding an empty value.
    for (const char *web : WebValueNames) EXPECT_TRUE(s.contains(web)) << web;
    EXPECT_THROW(s.get("NoSuchSetting"), FarmSettingsError);
}

// loadFarmDefaults has two targets: web values go into the settings object passed in, while ports
// and addresses replace the shared ones that PORTS() and ADDRESSES() return.
TEST_F(FarmSettingsTest, DeploymentGivesPortsAddressesAndWebValues) {
    Deployment d;
    d.farm.urls = {"one.example", "two.example"};
    d.farm.weights = {3, 1};
    d.farm.backupUrls = {"backup.example"};
    d.farm.ports = {1234, 443};
    // Each web value ends in its own name, so a value stored under the wrong key would show up in
    // the comparisons below.
    for (const char *web : WebValueNames) d.web[web] = std::string("https://op.example/") + web;
    loadFarmDefaults(settings_, d);
    EXPECT_EQ(PORTS(), (std::vector<int>{1234, 443}));
    EXPECT_EQ(ADDRESSES(), (FarmAddresses{{"one.example", "two.example"}, {3, 1}, {"backup.example"}}));
    EXPECT_EQ(settings_.getString("UrlTos"), "https://op.example/UrlTos");
    EXPECT_EQ(settings_.getString("UpdateVersionsUrl"), "https://op.example/UpdateVersionsUrl");
}

// set() stores whatever JSON it is given; the check happens when a typed getter reads it. A value
// of the wrong kind makes the getter log a line and return the built-in default.
TEST_F(FarmSettingsTest, UnusableFarmValueFallsBackToTheDefault) {
    testutil::LogCapture logs;
    settings_.set("TractorChunkSize", "big");
    // One element that is not text discards the whole list. The getter returns the 14 default
    // states, not the one usable entry "a".
    settings_.set("JobStatusStateOrder", json::array({"a", 1}));
    settings_.set("TractorReconnectInterval", 6);  // an integer serves where a real is wanted
    // The reverse conversion works too: a real without a fraction is read as an integer, here 6.0
    // as 6.
    settings_.set("TractorConcurrentUploads", 6.0);
    EXPECT_EQ(settings_.getInt("TractorChunkSize"), 131072);
    EXPECT_EQ(settings_.getStringList("JobStatusStateOrder").size(), 14u);
    EXPECT_DOUBLE_EQ(settings_.getDouble("TractorReconnectInterval"), 6.0);
    EXPECT_EQ(settings_.getInt("TractorConcurrentUploads"), 6);
    // The refused value is logged in its JSON form, which is why big appears inside quotes.
    EXPECT_TRUE(logs.contains("Farm setting TractorChunkSize has an unusable value \"big\", using 131072"));
}

// The request goes out during init() itself and the timer is only for the next round.
// start_refresh() asks again at once, without waiting for that timer, so the count goes from 1 to
// 2.
TEST_F(FarmSettingsTest, InitAsksTheFarmAndSchedulesTheNextRefresh) {
    updater_.init();
    EXPECT_EQ(farmRequests_, 1);
    EXPECT_TRUE(updater_.isRefreshScheduled());
    // On macOS rules a backslash joins the refused characters.
    EXPECT_EQ(settings_.getString("JobBuilderInvalidCharacters").back(), '\\');
    updater_.start_refresh();  // a reconnection
    EXPECT_EQ(farmRequests_, 2);
}

// A '\\' separator selects the Windows rules. The list must then still end in character 31, the
// last one of the default, which shows that init() appended nothing.
TEST_F(FarmSettingsTest, NoBackslashOnWindowsRules) {
    platform::StubPlatform windows('\\');
    platform::setCurrent(&windows);
    AgentState pcGlobals;
    UpdateFarmSettings pc(settings_, &pcGlobals);
    pc.setTractor({[] {}, [] {}, [] {}});
    pc.init();
    EXPECT_EQ(settings_.getString("JobBuilderInvalidCharacters").back(), char(31));
    // The local platform dies at the end of this body, before TearDown runs, so the current
    // pointer has to be moved off it here.
    platform::setCurrent(&stub_);
}

// Traces the four outcomes in one answer. The chunk size differs from 131072 and is updated; the
// state list is identical and skipped; 4 equals the stored 4.0 and is skipped; BrandNewKnob is
// unknown and is added. That gives exactly one "Updating" and one "Adding" line.
TEST_F(FarmSettingsTest, NewParametersUpdateAddAndSkipEqualOnes) {
    testutil::LogCapture logs;
    updater_.init();
    json answer = json::parse(R"({
        "TractorChunkSize": 262144,
        "JobStatusStateOrder": ["unsubmittable", "registering", "uploading", "uploaded", "analyzing", "GI pass",
                                "rendering", "merging", "suspended", "stitching", "downloading", "downloaded",
                                "auto-cancelled", "cancelled"],
        "TractorReconnectInterval": 4,
        "BrandNewKnob": 7
    })");
    updater_.on_retrieved_farm_parameters(answer);
    EXPECT_EQ(settings_.getInt("TractorChunkSize"), 262144);
    EXPECT_EQ(settings_.getInt("BrandNewKnob"), 7);
    EXPECT_EQ(logs.count("Updating farm setting"), 1u);
    EXPECT_TRUE(logs.contains("Updating farm setting TractorChunkSize from 131072 to 262144"));
    EXPECT_EQ(logs.count("Adding farm setting"), 1u);
    EXPECT_TRUE(logs.contains("Adding farm setting BrandNewKnob = 7"));
    EXPECT_TRUE(logs.contains("Successfully refreshed new farm parameters"));
    // Handling the new parameters is what triggers the request for the old ones, so the two steps
    // of a refresh run one after the other.
    EXPECT_EQ(oldFarmRequests_, 1);

    // A list that differs in one place is replaced.
    json changed = {{"JobStatusCancelDisabledStates", {"registering", "downloaded", "cancelled", "auto-cancelled"}}};
    // The entries are the same as in the default with the last two swapped. Order counts as a
    // difference, so the list is replaced, and the log count, which runs on from the first answer,
    // reaches 2.
    updater_.on_retrieved_farm_parameters(changed);
    EXPECT_EQ(logs.count("Updating farm setting"), 2u);
    EXPECT_EQ(settings_.getStringList("JobStatusCancelDisabledStates")[2], "cancelled");
}

// A refresh must reach its second step whatever happens in the first, so the count of old requests
// goes up after no answer and again after a faulty one.
TEST_F(FarmSettingsTest, MissingOrFaultyParametersStillAskForTheOldOnes) {
    testutil::LogCapture logs;
    updater_.init();
    updater_.on_retrieved_farm_parameters(std::nullopt);
    EXPECT_TRUE(logs.contains("Failed to get new parameters from farm, running with existing data"));
    EXPECT_EQ(oldFarmRequests_, 1);

    // An array has no keys to go through. The failure is caught and logged inside the handler, and
    // the request for the old parameters still follows.
    updater_.on_retrieved_farm_parameters(json::array({1, 2}));
    EXPECT_TRUE(logs.contains("Encountered an exception while processing requested farm parameters"));
    EXPECT_EQ(oldFarmRequests_, 2);

    // Now the request itself throws. The handler catches this as well, so nothing escapes to its
    // caller, and the log keeps the text of the exception.
    updater_.setTractor({[] {}, [] { throw FarmSettingsError("tractor gone"); }, [] {}});
    updater_.on_retrieved_farm_parameters(json::object());
    EXPECT_TRUE(logs.contains("Encountered an exception while requesting old farm parameters"));
    EXPECT_TRUE(logs.contains("tractor gone"));
}

TEST_F(FarmSettingsTest, OldParametersAreAppliedInFull) {
    testutil::LogCapture logs;
    updater_.init();
    // The spy is attached before the handler runs so that it cannot miss the signal. The timer can
    // fire only while an event loop runs, which is what wait() below provides, for at most 5000
    // ms.
    QSignalSpy finished(&updater_.on_finished_timer, &QTimer::timeout);
    OldFarmParameters p = sameAsNow();
    // The single port differs from the two set in SetUp, and this change is what calls for the
    // reset counted below. The addresses are left equal.
    p.ports = std::vector<int>{5000};
    p.power_levels = PowerLevelTable{PowerLevel::make(1.0, {0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2}, 1)};
    updater_.on_retrieved_old_farm_parameters(p);
    EXPECT_EQ(globals_.pricingCaveat, "Prices may change.");
    EXPECT_EQ(powerLevels()->size(), 1u);
    EXPECT_EQ(PORTS(), std::vector<int>{5000});
    EXPECT_EQ(globals_.badEmailAddresses, (std::set<std::string>{"spam@example.com", "x@y.z"}));
    EXPECT_EQ(globals_.latest_farm_render_app_full_names(), std::vector<std::string>{"blender4.1"});
    EXPECT_TRUE(logs.contains("Successfully refreshed old farm parameters"));
    EXPECT_EQ(resets_, 1);
    EXPECT_TRUE(finished.wait(5000));
}

// Ports and addresses in this answer are copies of the current ones. Receiving them again must not
// break running connections, so the reset callback stays unused.
TEST_F(FarmSettingsTest, OldParametersEqualToCurrentDoNotReset) {
    updater_.init();
    updater_.on_retrieved_old_farm_parameters(sameAsNow());
    EXPECT_EQ(resets_, 0);
}

// The weight "1" is text and not an integer, so the whole address object is refused and the old
// addresses stay. Ports are judged separately: going from two ports to 443 alone is a change and
// causes the one reset.
TEST_F(FarmSettingsTest, FaultyAddressesAreRefusedButChangedPortsStillReset) {
    testutil::LogCapture logs;
    updater_.init();
    OldFarmParameters p = sameAsNow();
    p.ports = std::vector<int>{443};
    p.addresses = json::parse(R"({"urls": ["x.example"], "weights": ["1"], "backupUrls": []})");
    updater_.on_retrieved_old_farm_parameters(p);
    // The logged object has its keys in the order they were parsed, which ordered_json preserves.
    // A json type that sorts its keys would put backupUrls first and this text would not match.
    EXPECT_TRUE(
        logs.contains("Tried to overwrite farm addresses with improperly formatted data: "
                      "{\"urls\":[\"x.example\"],\"weights\":[\"1\"],\"backupUrls\":[]}"));
    EXPECT_EQ(ADDRESSES(), startAddresses);
    EXPECT_EQ(resets_, 1);
}

TEST_F(FarmSettingsTest, AddressChecks) {
    testutil::LogCapture logs;
    struct Case {
        const char *object;
        bool accepted;
    } cases[] = {
        {R"({"urls": ["n.example"], "weights": [2], "backupUrls": ["m.example"]})", true},
        {R"({"urls": ["n.example"], "weights": [2]})", false},                        // key missing
        {R"({"urls": ["n.example"], "weights": [2, 3], "backupUrls": []})", false},   // count
        {R"({"urls": ["n.example"], "weights": [2.5], "backupUrls": []})", false},    // not integer
        {R"({"urls": [7], "weights": [2], "backupUrls": []})", false},                // not text
        {R"({"urls": ["n.example"], "weights": [2], "backupUrls": [null]})", false},  // not text
        {R"({"urls": "n.example", "weights": [2], "backupUrls": []})", false},        // not a list
        {R"(["n.example"])", false},                                                  // not an object
    };
    for (const auto &c : cases) {
        // Starts every case from the same addresses, since the accepted one replaces them and
        // would otherwise affect the check on the cases after it.
        setFarmAddresses(startAddresses);
        EXPECT_EQ(update_farm_addresses(json::parse(c.object)), c.accepted) << c.object;
        // A refusal must leave the old addresses untouched, with no part of the faulty object
        // applied.
        EXPECT_EQ(ADDRESSES() != startAddresses, c.accepted) << c.object;
    }
    // The same addresses again: accepted, nothing changed.
    setFarmAddresses(startAddresses);
    // The result says whether something changed, not whether the input was valid: false comes back
    // both for refused data and, as here, for data equal to the current.
    EXPECT_FALSE(update_farm_addresses(startAddresses.toJson()));
    EXPECT_FALSE(update_farm_ports(PORTS()));
    // Unlike addresses, ports are not checked, so an empty list replaces the current one and
    // counts as a change. The next SetUp puts two ports back.
    EXPECT_TRUE(update_farm_ports({}));  // taken as given
    EXPECT_TRUE(PORTS().empty());
}

// With no answer to either request there is nothing to apply, yet the finishing timer must still
// fire, and fire once, so that whatever waits for the end of the refresh is not left hanging.
TEST_F(FarmSettingsTest, FarmSilentStillFinishes) {
    testutil::LogCapture logs;
    updater_.init();
    QSignalSpy finished(&updater_.on_finished_timer, &QTimer::timeout);
    updater_.on_retrieved_farm_parameters(std::nullopt);
    updater_.on_retrieved_old_farm_parameters(std::nullopt);
    EXPECT_TRUE(logs.contains("Did not get old farm parameters refreshed from farm"));
    EXPECT_TRUE(finished.wait(5000));
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(FarmSettingsTest, FailureWhileApplyingOldParametersIsLoggedAndStillFinishes) {
    testutil::LogCapture logs;
    updater_.init();
    QSignalSpy finished(&updater_.on_finished_timer, &QTimer::timeout);
    OldFarmParameters p = sameAsNow();
    // The field stays set but holds an empty table, which is different from an answer without the
    // field: the handler tries to apply it and fails.
    p.power_levels->clear();  // refused by the power table
    // The caveat is applied before the power levels and is not rolled back when those fail. The
    // order of steps in the handler therefore decides what survives a faulty answer.
    updater_.on_retrieved_old_farm_parameters(p);
    EXPECT_TRUE(logs.contains("Encountered an exception while processing requested old farm parameters"));
    EXPECT_EQ(globals_.pricingCaveat, "Prices may change.");  // what came before the failure stays
    EXPECT_TRUE(finished.wait(5000));
}

// After disable() a request can still go out, one from init() and one from start_refresh(), but
// its answer changes nothing. The old parameters are not asked for either, so the refresh ends
// there.
TEST_F(FarmSettingsTest, DisableStopsTheTimerAndDropsTheAnswers) {
    updater_.init();
    updater_.disable();
    EXPECT_FALSE(updater_.isRefreshScheduled());
    updater_.start_refresh();  // a reconnection still asks
    EXPECT_EQ(farmRequests_, 2);
    updater_.on_retrieved_farm_parameters(json{{"TractorChunkSize", 1}});
    EXPECT_EQ(settings_.getInt("TractorChunkSize"), 131072);
    EXPECT_EQ(oldFarmRequests_, 0);
}

// The callback throws within init(). Scheduling must not depend on the request succeeding,
// otherwise an agent started while the farm is out of reach would not ask again by itself.
TEST_F(FarmSettingsTest, RequestFailureIsLoggedAndTheTimerStillRuns) {
    testutil::LogCapture logs;
    updater_.setTractor({[] { throw FarmSettingsError("offline"); }, [] {}, [] {}});
    updater_.init();
    EXPECT_TRUE(logs.contains("Encountered an exception while requesting farm parameters"));
    EXPECT_TRUE(updater_.isRefreshScheduled());
}
