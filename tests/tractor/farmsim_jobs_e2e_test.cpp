// What the reference farm does with jobs when the tractor asks: power sets
// the render speed, budgets and auto-power hold the cost, holds stop
// rendering, slice logs grow, the load lists this account's and others' jobs,
// and accounts of one customer see each other's jobs.
#include "tractor_e2e_farm.h"

#include <gmock/gmock.h>

using namespace vantorell;
using namespace tractortest;

namespace {

using Json = nlohmann::ordered_json;

// A simulated farm and a started tractor connected to it, for one test. The order of the members
// matters: the farm works in the folder of `env`, and members are destroyed in reverse, so the
// tractor goes first and the folder last.
struct Farm {
    TractorEnv env;
    FarmSim farm;
    std::unique_ptr<Tractor> tractor;

    explicit Farm(std::vector<std::string> extra = {}) : farm(env.dir.str(), std::move(extra)) {
        // The port is known only once the farm object exists, so the settings are filled in here,
        // before env.setup() hands them to the tractor.
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        tractor = std::make_unique<Tractor>(env.setup());
        tractor->start();
        // Tests may send requests as soon as the constructor returns, so it waits for the
        // connection. ASSERT cannot be used in a constructor; a timeout is recorded with the
        // farm's log and the test goes on.
        EXPECT_TRUE(eventually([&] { return env.online.load(); })) << farm.log();
    }
    ~Farm() {
        // The tractor is told to stop and joined while the farm still runs, so it does not lose
        // its connection halfway through shutting down.
        tractor->start_stopping();
        tractor->join();
        farm.stop();
    }
    std::vector<std::string> add(const std::string &account, int count, const std::string &states,
                                 std::vector<std::string> more = {}) {
        // `states` is a comma-separated list, one for each job, and `more` holds extra "key=value"
        // settings such as "host=studio2".
        std::vector<std::string> args = {"add-jobs", account, std::to_string(count), states};
        args.insert(args.end(), more.begin(), more.end());
        const std::string answer = farm.push(args);
        std::vector<std::string> names;
        // The first word of the answer is skipped and the rest are job names: "x j1 j2" gives j1
        // and j2. Without a space, npos + 1 wraps to 0 and the whole answer is read.
        std::istringstream in(answer.substr(answer.find(' ') + 1));
        for (std::string n; in >> n;) names.push_back(n);
        return names;
    }
    // Asks the farm itself, not the tractor, so tests compare a request with what really changed
    // there. An answer that is not JSON throws.
    Json job(const std::string &name) { return Json::parse(farm.push({"show-job", name})); }
    void set(const std::string &name, const Json &fields) { farm.push({"set-job", name, fields.dump()}); }
    // A long rendering job that starts from frame 1.
    std::string longJob(double power, const std::string &account = "abc123", std::vector<std::string> more = {}) {
        const std::string name = add(account, 1, "rendering", std::move(more)).front();
        // With 5000 frames pending the job does not run out while a test watches it. Cost 0 and an
        // empty budget give each test the same starting point.
        Json pending = Json::array();
        for (int f = 1; f <= 5000; ++f) pending.push_back(f);
        set(name, {{"pending", pending}, {"framecount", 5000}, {"cost", 0.0}, {"power", power}, {"budget", ""}});
        return name;
    }
    // Frames still to render. It falls as the job advances, so progress is an earlier value minus
    // a later one.
    long long left(const std::string &name) { return (long long)job(name)["pending"].size(); }
};

// "" when the farm took the budget, else why not.
std::string budget(Farm &f, const std::string &name, const std::string &value, bool autopower) {
    const auto r = f.tractor->send_and_wait(request::ChangeBudget{name, value, autopower});
    return r ? std::string() : r.error().why;
}

}  // namespace

TEST(FarmSimJobs, HigherPowerRendersMoreFramesInTheSameTime) {
    Farm f;
    const std::string slow = f.longJob(0.8), fast = f.longJob(0.8);
    ASSERT_TRUE(f.tractor->send_and_wait(request::ChangePower{{fast}, 10.0}).ok());
    EXPECT_EQ(f.job(fast)["power"], 10.0);
    const long long slowStart = f.left(slow), fastStart = f.left(fast);
    // Waiting for frames instead of a fixed time keeps the test independent of the machine's
    // speed. The powers differ by 12.5 times, but only more than 4 is asked for: when the slow job
    // has done 3 frames, the fast one needs at least 13.
    ASSERT_TRUE(eventually([&] { return slowStart - f.left(slow) >= 3; }));
    // Ten against 0.8: the fast job has done several times the frames.
    EXPECT_GT(fastStart - f.left(fast), 4 * (slowStart - f.left(slow)));
}

TEST(FarmSimJobs, BudgetsAreKeptRefusedWhenTooLowAndStopTheJob) {
    Farm f;
    const std::string name = f.longJob(5.0);
    ASSERT_TRUE(eventually([&] { return f.job(name)["cost"].get<double>() > 0.05; }));
    // The job has already cost more than 0.05, so a budget of 0 lies below what is spent and is
    // refused.
    EXPECT_EQ(budget(f, name, "0", false), BudgetTooLate);
    const double cost = f.job(name)["cost"].get<double>();
    // The next whole number above the cost, so it is accepted yet soon reached: a cost of 2.4
    // gives "3". Budgets travel as text, which is why the stored value is compared as a string.
    const std::string limit = std::to_string((long long)cost + 1);
    EXPECT_EQ(budget(f, name, limit, false), "");
    EXPECT_EQ(f.job(name)["budget"], limit);
    // Rendering on at power 5 soon reaches the budget: the farm stops the job there.
    ASSERT_TRUE(eventually([&] { return f.job(name)["clientstate"] == "suspended"; })) << f.job(name).dump();
    EXPECT_LE(f.job(name)["cost"].get<double>(), std::stod(limit));
    EXPECT_EQ(f.job(name)["exception"], "Budget reached");
    // A larger budget with auto-power lets it go on at a power that fits.
    EXPECT_EQ(budget(f, name, "100000", true), "");
    EXPECT_EQ(f.job(name)["clientstate"], "rendering");
    EXPECT_EQ(f.job(name)["autopower"], 1);
    // A finished job is too late for any budget.
    f.set(name, {{"clientstate", "downloaded"}});
    EXPECT_EQ(budget(f, name, "200000", false), BudgetTooLate);
}

TEST(FarmSimJobs, AHeldJobStandsStillUntilUnheld) {
    Farm f;
    const std::string name = f.longJob(2.0);
    EXPECT_TRUE(f.tractor->send_and_wait(request::HoldJobs{{name}, true})->failed.empty());
    // A hold is stored as its starting time in seconds, not as a flag, so zero means not held.
    const long long began = f.job(name)["hold"].get<long long>();
    EXPECT_GT(began, 1000000000);  // the time the hold began
    const long long held = f.left(name);
    // Another job renders several steps meanwhile; this one does not move.
    const std::string witness = f.longJob(2.0);
    const long long witnessStart = f.left(witness);
    // The witness proves that the farm kept rendering in the meantime; without it, an unchanged
    // count could just mean that no time had passed.
    ASSERT_TRUE(eventually([&] { return witnessStart - f.left(witness) >= 10; }));
    EXPECT_EQ(f.left(name), held);
    EXPECT_TRUE(f.tractor->send_and_wait(request::HoldJobs{{name}, false})->failed.empty());
    EXPECT_TRUE(eventually([&] { return f.left(name) < held; }));
}

TEST(FarmSimJobs, RedirectAndCancelChangeTheJobAtTheFarm) {
    Farm f;
    const std::string name = f.longJob(1.0);
    EXPECT_TRUE(f.tractor->send_and_wait(request::RedirectJob{name, "/new/place"}).ok());
    EXPECT_EQ(f.job(name)["outputfolder"], "/new/place");
    EXPECT_TRUE(f.tractor->send_and_wait(request::CancelJobs{{name}}).ok());
    EXPECT_EQ(f.job(name)["clientstate"], "cancelled");
    // A cancelled job still exists at the farm but takes no further changes.
    EXPECT_FALSE(f.tractor->send_and_wait(request::ChangePower{{name}, 5.0}).ok());
}

TEST(FarmSimJobs, SliceLogsAreRenderLogsThatGrowWhileTheFrameRenders) {
    // Frames last 6 seconds here, long enough to ask for the log twice while the same frame
    // renders.
    Farm f({"--render-seconds-per-frame", "6"});
    const std::string name = f.longJob(0.8);
    ASSERT_TRUE(eventually([&] { return f.job(name).contains("frameseconds"); }));
    const auto first = f.tractor->send_and_wait(request::SliceLogs{name});
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 3u);
    EXPECT_THAT((*first)[0].output, ::testing::HasSubstr("Loading scene"));
    EXPECT_EQ((*first)[0].frames, std::to_string(f.job(name)["pending"][0].get<long long>()));
    EXPECT_FALSE((*first)[0].ui_tab_title);
    std::optional<std::vector<SliceLog>> later;
    // A longer log counts only if it belongs to the same frame as the first one, since another
    // frame has a log of its own. A failed reply clears `later`, so the next round tries again.
    ASSERT_TRUE(eventually([&] {
        auto reply = f.tractor->send_and_wait(request::SliceLogs{name});
        later = reply ? std::optional<std::vector<SliceLog>>(reply.value()) : std::nullopt;
        return later && !later->empty() && (*later)[0].frames == (*first)[0].frames &&
               (*later)[0].output.size() > (*first)[0].output.size();
    }));
    EXPECT_THAT((*later)[0].output, ::testing::HasSubstr("Rendering frame"));
    // A held job renders no slices.
    f.tractor->send_and_wait(request::HoldJobs{{name}, true});
    EXPECT_TRUE(f.tractor->send_and_wait(request::SliceLogs{name})->empty());
}

TEST(FarmSimJobs, LoadListsOwnJobsByNameAndOtherCustomersWithout) {
    Farm f;
    const std::string other = "55556666777788889999";
    f.longJob(2.0);
    f.longJob(3.0);
    // These belong to an account that is not linked to this one, so the farm may show their load
    // but not their names.
    for (int i = 0; i < 3; ++i) f.longJob(1.0, other, {"host=elsewhere"});
    f.longJob(1.0, other, {"processor=GPU"});
    const auto load = f.tractor->send_and_wait(request::FarmLoad{});
    ASSERT_TRUE(load.ok());
    EXPECT_GT(load->first.load, 0);
    EXPECT_GT(load->second.load, 0);
    EXPECT_GT(load->first.highPower.value_or(0), 0);
    const auto running = f.tractor->send_and_wait(request::RunningPowers{});
    ASSERT_TRUE(running.ok());
    int named = 0, anonymous = 0;
    // The parentheses choose which counter to raise. Of the five CPU jobs, two are this account's
    // and three are not; the GPU job is reported in its own list.
    for (const auto &e : running->cpu) (e["jobname"] == "" ? anonymous : named)++;
    EXPECT_EQ(named, 2);
    EXPECT_EQ(anonymous, 3);
    EXPECT_EQ(running->gpu.size(), 1u);
    EXPECT_EQ(running->gpu[0]["jobname"], "");
}

TEST(FarmSimJobs, LinkedAccountsSeeAndCancelEachOthersJobsButChangeNothingElse) {
    Farm f;
    const std::string other = "55556666777788889999";
    // The two states go to the two jobs in order, so the second is the held one, as checked on
    // jobs[1] below.
    const auto theirs = f.add(other, 2, "rendering,held", {"host=studio2"});
    auto list = f.tractor->send_and_wait(f.tractor->job_list_request());
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->jobs.empty());
    f.farm.push({"link-accounts", "abc123", other});
    list = f.tractor->send_and_wait(f.tractor->job_list_request());
    ASSERT_EQ(list->jobs.size(), 2u);
    EXPECT_EQ(list->jobs[0].bareAgentGuid(), other);
    EXPECT_EQ(list->jobs[0].destination(), other + "-studio2");
    EXPECT_NE(list->jobs[1].hold().value_or(0), 0);
    EXPECT_FALSE(f.tractor->send_and_wait(request::ChangePower{{theirs[0]}, 5.0}).ok());
    // A refused hold does not fail the whole request: the reply arrives and names the job in
    // `failed`, unlike power and budget changes, which return an error.
    EXPECT_EQ(f.tractor->send_and_wait(request::HoldJobs{{theirs[0]}, true})->failed, std::vector<std::string>{theirs[0]});
    EXPECT_FALSE(f.tractor->send_and_wait(request::ChangeBudget{theirs[0], "50", false}).ok());
    EXPECT_TRUE(f.tractor->send_and_wait(request::CancelJobs{{theirs[0]}}).ok());
    EXPECT_EQ(f.job(theirs[0])["clientstate"], "cancelled");
}

TEST(FarmSimJobs, AddJobsMakesJobsInTheStatesAsked) {
    Farm f;
    const auto names = f.add("abc123", 6, "uploading,rendering,suspended,held,downloaded,cancelled");
    ASSERT_EQ(names.size(), 6u);
    const auto list = f.tractor->send_and_wait(f.tractor->job_list_request());
    ASSERT_TRUE(list.ok());
    // Looked up by name, so the test does not depend on the order in which the farm lists jobs.
    // names[i] belongs to the i-th state asked for.
    std::map<std::string, Job> byName;
    for (const Job &j : list->jobs) byName[*j.jobname()] = j;
    EXPECT_EQ(byName[names[0]].clientstate(), "uploading");
    EXPECT_EQ(byName[names[2]].clientstate(), "suspended");
    EXPECT_FALSE(byName[names[2]].sentmail().value_or("").empty());
    // "held" is not a client state of its own: the job counts as rendering and carries a nonzero
    // hold.
    EXPECT_EQ(byName[names[3]].clientstate(), "rendering");
    EXPECT_NE(byName[names[3]].hold().value_or(0), 0);
    EXPECT_EQ(byName[names[4]].clientstate(), "downloaded");
    EXPECT_EQ(byName[names[4]].output(), byName[names[4]].framecount());
    EXPECT_EQ(byName[names[1]].destination(), "abc123-workstation");
    EXPECT_TRUE(byName[names[1]].power().has_value());
    // ctl is used because it returns the exit status, which must be nonzero when no jobs are asked
    // for.
    EXPECT_NE(f.farm.ctl({"add-jobs", "abc123", "0", "rendering"}).first, 0);
}
