// Faulty values from the real farm server (vantorell-farmsim, told through
// its control socket to send them): the agent takes what it can read, keeps
// its conversation and finishes what waits on the answer.
#include "tractor_e2e_farm.h"

#include "core/FarmSettings.h"
#include "core/AgentState.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QSignalSpy>

using namespace vantorell;
using namespace tractortest;
using ::testing::HasSubstr;

namespace {

const std::string Guid = "abc123-workstation";

size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

template <typename F>
bool eventuallyWithEvents(F &&f, double seconds = 20) {
    return eventually(
        [&] {
            QCoreApplication::processEvents();
            return f();
        },
        seconds);
}

struct FaultyFarm {
    TractorEnv env;
    FarmSim farm{env.dir.str()};
    std::unique_ptr<Tractor> tractor;

    FaultyFarm() {
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        tractor = std::make_unique<Tractor>(env.setup());
    }
    ~FaultyFarm() {
        tractor->start_stopping();
        tractor->join();
        farm.stop();
    }
    void goOnline() {
        tractor->start();
        ASSERT_TRUE(eventually([&] { return env.online && farm.logged("iam " + Guid); })) << farm.log();
    }
    void farmJob(const std::string &name, const std::string &outputFolder = "") {
        const nlohmann::ordered_json record{{"jobname", name}, {"agentguid", Guid}, {"outputfolder", outputFolder}};
        EXPECT_THAT(farm.push({"add-job", record.dump()}), HasSubstr("added " + name));
    }
    int conversations() const { return int(countOf(farm.log(), "iam " + Guid)); }
};

}  // namespace

// Older settings with an item missing or unreadable: the rest is taken, the
// unreadable items keep their values, and the refresh still ends, so the
// services that start after it do start.
TEST(TractorFarmValues, OlderSettingsAreTakenInPartAndTheRefreshFinishes) {
    FaultyFarm s;
    s.goOnline();
    const std::string port = std::to_string(s.farm.port());
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> orders;
        bool ports, powerLevels, badEmails, caveat;
    };
    const Case cases[] = {
        {"a missing item", {{"information", "bademails"}}, true, true, false, true},
        {"a port written as text", {{"information", "ports", "[\"" + port + "\"]"}}, true, true, true, true},
        {"a port that is no number", {{"information", "ports", "[\"" + port + "\", \"x\"]"}}, false, true, true, true},
        {"power levels that are no list", {{"information", "powerlevels", "\"many\""}}, true, false, true, true},
        {"a caveat that is no text", {{"information", "pricing caveat", "12"}}, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s.farm.push({"information"});  // the farm's own answers again
        for (const auto &order : c.orders) s.farm.push(order);
        const auto answer = s.tractor->send_and_wait(request::OldFarmParameters{});
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->ports.has_value(), c.ports);
        if (c.ports) {
            EXPECT_EQ(*answer->ports, std::vector<int>{s.farm.port()});
        }
        EXPECT_EQ(answer->bad_emails.has_value(), c.badEmails);
        EXPECT_EQ(answer->pricing_caveat.has_value(), c.caveat);
        EXPECT_TRUE(answer->render_app_full_names.has_value());
        EXPECT_EQ(answer->power_levels.has_value(), c.powerLevels);
    }

    // The whole refresh against the faulty farm ends, and the values it could
    // read are in place.
    s.farm.push({"information", "bademails"});
    s.farm.push({"information", "powerlevels", "\"many\""});
    s.farm.push({"information", "pricing caveat", "\"Prices shown are estimates.\""});
    s.farm.push({"information", "ports", "[\"" + port + "\"]"});
    AgentState globals;
    globals.badEmailAddresses = {"kept@example.com"};
    UpdateFarmSettings updater(farmSettings(), &globals);
    connect_tractor_and_farm_settings(*s.tractor, updater);
    QSignalSpy finished(&updater.on_finished_timer, &QTimer::timeout);
    updater.init();
    EXPECT_TRUE(eventuallyWithEvents([&] { return finished.count() == 1; })) << s.env.logs.text();
    EXPECT_EQ(globals.pricingCaveat, "Prices shown are estimates.");
    EXPECT_EQ(globals.badEmailAddresses, std::set<std::string>{"kept@example.com"});
    EXPECT_EQ(PORTS(), std::vector<int>{s.farm.port()});
    EXPECT_TRUE(s.env.logs.contains("Keeping the current value of old farm parameter \"bademails\""));
    EXPECT_TRUE(s.env.logs.contains("Refreshed old farm parameters in part; the rest keep their current values"));
    updater.disable();
}

// Output folders that are not text are skipped; the others are taken and the
// conversation goes on.
TEST(TractorFarmValues, OutputFoldersThatAreNotTextAreSkipped) {
    FaultyFarm s;
    s.farmJob("job10", "/renders/ten");
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"job11", "null"}, {"job12", "7"}, {"job13", "[\"/a\"]"}, {"job14", "{\"path\": \"/b\"}"}}) {
        s.farmJob(name);
        s.farm.push({"job-raw", name, "outputfolder", value});
    }
    s.goOnline();
    ASSERT_TRUE(eventually([&] { return s.tractor->outputfolder() && !s.tractor->outputfolder()->empty(); }))
        << s.env.logs.text();
    EXPECT_EQ(*s.tractor->outputfolder(), (std::map<std::string, std::string>{{"job10", "/renders/ten"}}));
    // The conversation lives: a request is answered in it, and there was only one.
    EXPECT_EQ(s.tractor->send_and_wait(request::AccountStatus{}).value(), "Active");
    EXPECT_EQ(s.conversations(), 1) << s.farm.log();
}

// A frames-delivered text the frame-list reader cannot read in full counts
// the frames it can; the rest of the job list is unharmed.
TEST(TractorFarmValues, BadFramesDeliveredCountWhatCanBeRead) {
    FaultyFarm s;
    const std::vector<std::pair<std::string, long long>> cases = {
        {"1-5,x", 5}, {"-3", 0}, {"1-5,", 5}, {"1-3,7", 4}, {"x", 0}, {"3-1", 0}, {"1,2,2-4 by 0", 2}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "job" + std::to_string(20 + i);
        s.farmJob(name);
        s.farm.push({"job-raw", name, "delivered", nlohmann::json(cases[i].first).dump()});
    }
    s.farmJob("job40");
    s.farm.push({"job-raw", "job40", "power", "\"high\""});  // a priority that is no number
    s.goOnline();
    const auto list = s.tractor->send_and_wait(s.tractor->job_list_request());
    ASSERT_TRUE(list.ok()) << s.env.logs.text();
    std::map<std::string, long long> delivered;
    for (const Job &job : list->jobs) delivered[job.jobname().value_or("")] = job.output().value_or(-1);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(delivered["job" + std::to_string(20 + i)], cases[i].second) << cases[i].first;
    EXPECT_EQ(delivered.count("job40"), 1u);
    EXPECT_EQ(s.conversations(), 1) << s.farm.log();
}

// While the farm cannot be reached, the tractor is woken far more often than
// it retries (job-list refreshes do that): it still retries at its interval
// and is back online soon after the farm is.
TEST(TractorFarmValues, FrequentWakeUpsDoNotPutOffReconnection) {
    FaultyFarm s;
    farmSettings().set("TractorReconnectInterval", 1.0);
    s.goOnline();
    const std::string port = std::to_string(s.farm.port());
    s.farm.push({"refuse-port", port});
    s.farm.push({"drop-connections"});
    ASSERT_TRUE(eventually([&] { return !s.env.online; })) << s.env.logs.text();

    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop) {
            s.tractor->pickup_new_job();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // wake-ups more often than the reconnection
        }
    });
    s.farm.push({"accept-port", port});
    const bool back = eventually([&] { return s.env.online.load(); }, 30);
    stop = true;
    waker.join();
    EXPECT_TRUE(back) << s.env.logs.text();
}
