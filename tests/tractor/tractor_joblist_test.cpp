// The farm's job list: rows by position, power by snpri, frames delivered,
// GI pre-passes folded into their main jobs; power levels and running powers.
#include "tractor/FarmReplies.h"

#include <gmock/gmock.h>

using namespace vantorell;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

namespace {

// Builds one job row as the farm sends it: an array whose meaning lies entirely in the position of
// each value. Columns count from zero, so the name is 0, the start time 1, the frame count 3,
// snpri 4, the state 7, the progress 8, the budget 11, the time left 17 and the output folder 19.
// Tests below overwrite some of these by number, so inserting or moving a value here breaks them.
json row(const std::string &name, const std::string &state, const std::string &progress = "0%", json snpri = 23,
         json frames = "") {
    return json::array({name, 1700000000, "Blender 3.6", 10, snpri, frames, 12.5, state, progress, "scene.blend", "",
                        "20", "abc-host", 1.5, 3, 0, nullptr, 60, "", "/out", 0, "CPU", "", "forward"});
}

// Wraps rows in a complete reply. The load figures are fixed, and runninghigh is null on purpose
// so that one limit is absent.
json list(std::vector<json> rows) {
    return json{{"farmload", 55},  {"runninglow", 0.8}, {"runninghigh", nullptr}, {"gpuload", 10},
                {"gpupowerlow", 1}, {"gpupowerhigh", 2}, {"joblist", rows}};
}

// Every kept job must have a name, since the optional is dereferenced unchecked; the parser leaves
// out rows whose name is not text.
std::vector<std::string> names(const JobListResult &r) {
    std::vector<std::string> out;
    for (const auto &j : r.jobs) out.push_back(*j.jobname());
    return out;
}

}  // namespace

TEST(TractorJobList, RowsAreReadByPosition) {
    const auto r = parse_joblist(list({row("job1", "rendering", "40%", 23, "1-10,15")}));
    ASSERT_EQ(r.jobs.size(), 1u);
    const Job &j = r.jobs[0];
    EXPECT_EQ(j.jobname(), "job1");
    EXPECT_EQ(j.starttime(), 1700000000);
    EXPECT_EQ(j.renderapp(), "Blender 3.6");
    EXPECT_EQ(j.framecount(), 10);
    EXPECT_EQ(j.power(), find_powerlevel_by_snpri(23).power);
    // Counted from the frames text, not from the frame count column: 1-10 gives ten and 15 one
    // more, so 11 beside a frame count of 10.
    EXPECT_EQ(j.output(), 11);
    EXPECT_EQ(j.estimate(), 12.5);
    EXPECT_EQ(j.clientstate(), "rendering");
    EXPECT_EQ(j.progress(), "40%");
    EXPECT_EQ(j.cost(), 1.5);
    EXPECT_EQ(j.rateindex(), 3);
    EXPECT_EQ(j.subscene(), "");
    EXPECT_EQ(j.etc(), 60);
    EXPECT_EQ(j.outputfolder(), "/out");
    EXPECT_EQ(j.processor(), "CPU");
    EXPECT_EQ(j.renderorder(), "forward");
    // A null limit is read as no value rather than as zero.
    EXPECT_EQ(r.cpu, (ProcessorLoadSummary{55, 0.8, std::nullopt}));
    EXPECT_EQ(r.gpu, (ProcessorLoadSummary{10, 1.0, 2.0}));
}

TEST(TractorJobList, PowerAndFramesDelivered) {
    struct Case {
        json snpri;
        json frames;
        std::optional<double> power;
        long long output;
    };
    // An snpri of 0, an empty text or null means no power and is no error, while numeric text,
    // even padded with spaces, and a whole real such as 20.0 are looked up like integers. Frames
    // are counted once however often they are listed: "1-10 by 3" names 1, 4, 7 and 10, all within
    // "1-20", so the output is 20 and not 24.
    const std::vector<Case> cases{
        {23, "1-10,15", find_powerlevel_by_snpri(23).power, 11},
        {1, "", find_powerlevel_by_snpri(1).power, 0},
        {0, nullptr, std::nullopt, 0},
        {"", "3", std::nullopt, 1},
        {nullptr, "1-5", std::nullopt, 5},
        {"22", "0-999999", find_powerlevel_by_snpri(22).power, 1000000},
        {" 21 ", "1-10 by 3,1-20", find_powerlevel_by_snpri(21).power, 20},
        {20.0, "7", find_powerlevel_by_snpri(20).power, 1},
        // Text that cannot be read in full counts what is read before the fault.
        {23, "0-999999,1000000", find_powerlevel_by_snpri(23).power, 1000000},
        {23, "1-5,x", find_powerlevel_by_snpri(23).power, 5},
    };
    for (const auto &c : cases) {
        const auto r = parse_joblist(list({row("job1", "waiting", "0%", c.snpri, c.frames)}));
        EXPECT_EQ(r.jobs.at(0).power(), c.power) << c.snpri.dump();
        EXPECT_EQ(r.jobs.at(0).output(), c.output) << c.frames.dump();
    }
}

// A readable integer that no power level has is treated more harshly than an unreadable one: the
// exception leaves parse_joblist and the whole list is lost, not just this row.
TEST(TractorJobList, UnknownSnpriIsAFailure) {
    EXPECT_THROW(parse_joblist(list({row("job1", "waiting", "0%", 99)})), PowerLevelError);
}

// Not an integer at all, or none an int can hold: the power stays unknown and
// the rest of the list is read; never a value cast out of range, never a
// number taken from the front of a text.
TEST(TractorJobList, UnreadableSnpriLeavesThePowerUnknown) {
    // Each value fails differently: text with letters before or after the digits, whole numbers
    // outside the range of int as text or as a real, a fraction, and types that are not numbers.
    for (const json &snpri : {json("x7"), json("7x"), json("99999999999"), json(1e300), json(21.5), json(-1e12),
                             json(true), json::array()}) {
        // The second row has a valid snpri, which shows that reading goes on after the bad one;
        // the bad row itself keeps its other columns.
        const auto r = parse_joblist(list({row("job1", "waiting", "0%", snpri, "1-3"), row("job2", "waiting")}));
        ASSERT_EQ(r.jobs.size(), 2u) << snpri.dump();
        EXPECT_EQ(r.jobs[0].power(), std::nullopt) << snpri.dump();
        EXPECT_EQ(r.jobs[0].output(), 3) << snpri.dump();
        EXPECT_EQ(r.jobs[1].power(), find_powerlevel_by_snpri(23).power);
    }
}

TEST(TractorJobList, AListThatCannotBeReadIsAFailure) {
    EXPECT_THROW(parse_joblist(json{{"farmload", 1}}), TractorReplyError);
    // All load figures are present here, so the missing joblist alone is enough to fail the reply.
    json noList = list({});
    noList.erase("joblist");
    EXPECT_THROW(parse_joblist(noList), TractorReplyError);
}

// A row the record cannot take is left out and named; the rest is read. Whole
// seconds and counts given as real numbers are taken whole.
TEST(TractorJobList, RowsAreReadOneByOne) {
    struct Case {
        const char *what;
        int column;
        json value;
        bool kept;
        const char *field;  // checked when kept
        json expected;
    };
    // Reals are cut toward zero, not rounded down: -2.5 becomes -2 and 1765000000.75 becomes
    // 1765000000. 1e300 fits no integer, so as a start time it costs the whole row, whereas as an
    // snpri it only leaves the power unknown.
    const Case cases[] = {
        {"a folder that is a number", 19, 7, false, "", nullptr},
        {"a state that is a list", 7, json::array({1}), false, "", nullptr},
        {"a name that is a number", 0, 42, false, "", nullptr},
        {"a real start time", 1, 1765000000.75, true, "starttime", 1765000000},
        {"a real frame count", 3, 10.0, true, "framecount", 10},
        {"a negative real time left", 17, -2.5, true, "etc", -2},
        {"a real beyond whole numbers", 1, 1e300, false, "", nullptr},
        {"a real budget stays real", 11, 20.5, true, "budget", 20.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        json odd = row("job2", "rendering");
        odd[size_t(c.column)] = c.value;
        // The last entry is not an array, so each case skips at least that one. It is reported by
        // its place counted from one, "row 4", having no name to go by.
        const auto r = parse_joblist(list({row("job1", "rendering"), odd, row("job3", "waiting"), json("not a row")}));
        // Asserted rather than expected because front() and back() below need a non-empty list.
        ASSERT_EQ(r.skipped.size(), c.kept ? 1u : 2u);
        EXPECT_EQ(r.skipped.front().first, "row 4");  // the list's fault comes first
        if (c.kept) {
            EXPECT_THAT(names(r), ElementsAre("job1", "job2", "job3"));
            EXPECT_EQ(r.jobs[1].to_map().at(c.field), c.expected);
        } else {
            EXPECT_THAT(names(r), ElementsAre("job1", "job3"));
            // A skipped row is reported under its job name where that is text; a bad name column
            // leaves only the fixed wording.
            EXPECT_EQ(r.skipped.back().first, c.column == 0 ? "a row without a name" : "job2");
            EXPECT_FALSE(r.skipped.back().second.empty());
        }
    }
}

TEST(TractorJobList, GiPrePassesFoldIntoTheirMainJobs) {
    struct Case {
        std::vector<json> rows;
        std::vector<std::string> names;
        std::string mainState;
        std::string mainProgress;
    };
    // The main job takes the pre-pass's progress and state, whichever row comes first: a rendering
    // pre-pass shows as "GI pass", a waiting one as "waiting". A pre-pass whose main job is not in
    // the list disappears, and the other jobs keep their values.
    const std::vector<Case> cases{
        {{row("job7", "downloading", "0%"), row("job7GI", "rendering", "40%")}, {"job7"}, "GI pass", "40%"},
        {{row("job7GI", "waiting", "5%"), row("job7", "rendering", "0%")}, {"job7"}, "waiting", "5%"},
        {{row("job8GI", "rendering", "40%")}, {}, "", ""},
        {{row("job1", "done", "100%"), row("job9GI", "rendering"), row("job2", "waiting")}, {"job1", "job2"}, "done", "100%"},
    };
    for (const auto &c : cases) {
        const auto r = parse_joblist(list(c.rows));
        EXPECT_EQ(names(r), c.names);
        // The case with a lone pre-pass yields no jobs, so there is no first job to look at.
        if (!r.jobs.empty()) {
            EXPECT_EQ(r.jobs[0].clientstate(), c.mainState);
            EXPECT_EQ(r.jobs[0].progress(), c.mainProgress);
        }
    }
}

// Names and states that are not text: the GI folding passes them by, and a
// row the job record cannot take fails the list as a reply error, never as a
// JSON library's exception.
TEST(TractorJobList, NamesAndStatesThatAreNotText) {
    json gi = row("job7GI", "rendering", "40%");
    // State and progress fold independently: the numeric state is ignored and job7 stays
    // "downloading", yet the 40% is still taken over.
    gi[7] = 5;  // its state
    const auto r = parse_joblist(list({row("job7", "downloading", "0%"), gi}));
    ASSERT_EQ(names(r), std::vector<std::string>{"job7"});
    EXPECT_EQ(r.jobs[0].clientstate(), "downloading");
    EXPECT_EQ(r.jobs[0].progress(), "40%");

    // A job named by a number is no job; its row is left out.
    json numbered = row("job7", "waiting");
    numbered[0] = 1765000000;
    const auto n = parse_joblist(list({numbered, row("job8GI", "rendering")}));
    EXPECT_TRUE(n.jobs.empty());
    // Only the numbered row counts as skipped. The pre-pass without a main job is dropped by the
    // folding and leaves no entry here.
    ASSERT_EQ(n.skipped.size(), 1u);
    EXPECT_EQ(n.skipped[0].first, "a row without a name");
}

TEST(TractorJobList, PowerLevelsFromJson) {
    // The number of rates may differ between levels: seven in the first, one in the second.
    const auto table = power_levels_from_json(json::parse(
        R"([{"power": 0.8, "rates": [0.005, 0.005, 0.005, 0.01, 0.01, 0.01, 0.01], "snpri": 23},
            {"power": 1.0, "rates": [0.00612], "snpri": 22}])"));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0], PowerLevel::make(0.8, {0.005, 0.005, 0.005, 0.01, 0.01, 0.01, 0.01}, 23));
    EXPECT_EQ(table[1].snpri, 22);
    // A level without rates and snpri fails the whole table instead of being filled with defaults.
    EXPECT_THROW(power_levels_from_json(json::parse(R"([{"power": 1}])")), TractorReplyError);
}

TEST(TractorJobList, RunningPowersEvenIndicesFirstInFarmOrder) {
    const auto table = powerLevels();
    json in = json::array();
    // The entries carry no index, so it has to be found by matching the power against the table.
    // The table needs at least five levels, because index 4 is read.
    for (int index : {3, 0, 2, 1, 4}) in.push_back({{"jobname", "j" + std::to_string(index)}, {"power", (*table)[index].power}});
    const json out = prepare_running_powers(in);
    std::vector<std::string> order;
    for (const auto &e : out) order.push_back(e["jobname"]);
    // Within each group the incoming order stays: 3, 0, 2, 1, 4 splits into even 0, 2, 4 and odd
    // 3, 1. Sorting the odd ones would put j1 before j3.
    EXPECT_THAT(order, ElementsAre("j0", "j2", "j4", "j3", "j1"));
    EXPECT_EQ(out[0]["powerindex"], 0);
}

TEST(TractorJobList, AccountStatusFromText) {
    EXPECT_EQ(account_status_from_text("Credit Card Expired"), AccountStatusValue(AccountStatus::CreditCardExpired));
    EXPECT_EQ(account_status_from_text("Active"), AccountStatusValue(AccountStatus::Active));
    // A status text with no matching enum value is kept as the text itself, so an unfamiliar
    // status is neither lost nor an error.
    EXPECT_EQ(account_status_from_text("Frozen"), AccountStatusValue(std::string("Frozen")));
}
