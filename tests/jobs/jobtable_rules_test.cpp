// The job status table's rules without widgets: cell texts, sort keys and
// clicks, the summary row, which actions the selection allows, the selection
// across refreshes and the saved layout.
#include "jobs/JobActionRules.h"
#include "jobs/JobDisplayLayout.h"
#include "jobs/JobRowData.h"
#include "jobs/JobSelection.h"
#include "jobs/JobSortSpec.h"
#include "jobs/JobSummary.h"
#include "jobs/JobColumnLayout.h"
#include "jobs/JobRowLook.h"
#include "jobs/JobFilter.h"
#include "jobs/UploadFigures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>

#include <set>
#include <tuple>

using namespace vantorell;
using Json = attr_utils::Json;
using ::testing::ElementsAre;

namespace {

// A fixed clock handed in through the context, so texts that depend on age or time left come out
// the same whenever the tests run.
const double Now = 1700000000;
const Json PluginRecord = Json::parse(R"({"renderapp": "Cinema4D R25", "scenefile": "/a/b.c4d", "framelist": "",
  "outputname": "", "outputformat": "", "deletesourceafterupload": false, "headless": true, "subscenes": []})");

// Stands for an agent that is online and signed in to the account 11112222333344445555. Jobs that
// base() makes without an account therefore count as the user's own.
JobDisplayContext ctx() {
    JobDisplayContext c = JobDisplayContext::defaults("11112222333344445555-studio", Now);
    c.online = true;
    return c;
}

// A plain rendering job that started an hour before Now; the tests lay their own fields over it.
// Now is a double, so the start is cast to be stored in JSON as a whole number.
Json base(const std::string &name, const std::string &account = "11112222333344445555") {
    return {{"jobname", name},
            {"agentguid", account + "-studio"},
            {"destination", account + "-studio"},
            {"starttime", (long long)Now - 3600},
            {"clientstate", "rendering"}};
}

JobRow row(Json fields, const JobDisplayContext &c = ctx()) { return makeJobRow(Job::from_map(fields), c); }

QString cell(Json fields, int column, const JobDisplayContext &c = ctx()) { return row(fields, c).data.text[column]; }

// order holds indexes into rows, not rows, which is what JobSortSpec::order returns.
std::vector<std::string> names(const std::vector<JobRow> &rows, const std::vector<int> &order) {
    std::vector<std::string> out;
    for (int i : order) out.push_back(rows[size_t(i)].name);
    return out;
}

}  // namespace

TEST(JobTableTexts, EachColumnAsTheUserReadsIt) {
    struct Case {
        const char *what;
        Json changes;
        int column;
        QString expected;
    };
    // Worked out here instead of written as text, because the result depends on the time zone of
    // the machine running the test.
    const QString start = QDateTime::fromSecsSinceEpoch((long long)Now - 3600).toString("MM/dd hh:mm");
    // A hold runs for 86400 seconds from the stored time. Started 5400 seconds ago it has 81000
    // left, or 22.5 hours, shown as "22hrs"; stored 100 seconds ahead it has more than a day; with
    // 61 seconds left it shows "1min"; once over it stays at "0secs". A hold that is just true has
    // no start to count from and shows a star. Completion times are rounded too: 25 minutes ahead
    // reads "in 30 minutes".
    const Case cases[] = {
        {"machine after the first hyphen", {{"destination", "1111-render-box"}}, ColDestinationMachine, "render-box"},
        {"no hyphen, no machine", {{"destination", "1111"}}, ColDestinationMachine, ""},
        {"month first", {}, ColSubmittedOn, start},
        {"render app in title case", {{"renderapp", "cINEMA4D r26 extra"}}, ColRenderApp, "Cinema4d R26 Extra"},
        {"scene without extension", {{"scenefile", "scenes\\shot.v2.ma"}}, ColSceneFile, "scenes/shot.v2"},
        {"scene with subscene", {{"scenefile", "a.c4d"}, {"subscene", "Take 1"}}, ColSceneFile, "a(Take 1)"},
        {"frames when output known", {{"output", 4}, {"framecount", 10}}, ColFramesRendered, "4 of 10"},
        {"no frames without output", {{"framecount", 10}}, ColFramesRendered, ""},
        {"power one decimal", {{"power", 2.5}}, ColPower, "2.5"},
        {"auto power", {{"power", 2.5}, {"autopower", 1}}, ColPower, "2.5 (auto)"},
        {"rate of the nearest level", {{"power", 0.8}, {"rateindex", 0}}, ColRate, "US $0.0050"},
        {"rate index out of range", {{"power", 0.8}, {"rateindex", 9}}, ColRate, ""},
        {"cost two decimals", {{"cost", 3.456}}, ColCostConsumed, "US $3.46"},
        {"estimate no decimals", {{"estimate", 12.6}}, ColCostExpected, "US $13"},
        {"zero estimate empty", {{"estimate", 0.0}}, ColCostExpected, ""},
        {"budget text", {{"budget", "25"}}, ColBudget, "US $25"},
        {"empty budget", {{"budget", ""}}, ColBudget, ""},
        {"exception wins", {{"exception", "Disk full"}, {"sentmail", "nooutput"}}, ColExceptions, "Disk full"},
        {"suspended no output", {{"clientstate", "suspended"}, {"sentmail", "x nooutput"}}, ColExceptions, "No Output"},
        {"suspended bad frame", {{"clientstate", "suspended"}, {"sentmail", "badframe"}}, ColExceptions, "Bad Frame"},
        {"suspended error", {{"clientstate", "suspended"}, {"sentmail", "joberror"}}, ColExceptions, "Error"},
        {"mail only counts when suspended", {{"sentmail", "nooutput"}}, ColExceptions, ""},
        {"etc when rendering", {{"etc", (long long)Now + 25 * 60}}, ColEstimatedCompletion, "in 30 minutes"},
        {"no etc when not rendering",
         {{"clientstate", "merging"}, {"etc", (long long)Now + 600}},
         ColEstimatedCompletion,
         ""},
        {"hold 90 minutes ago", {{"hold", (long long)Now - 5400}}, ColHold, "22hrs"},
        {"hold of a day and more", {{"hold", (long long)Now + 100}}, ColHold, "1day"},
        {"hold nearly over", {{"hold", (long long)Now - 86400 + 61}}, ColHold, "1min"},
        {"hold over", {{"hold", (long long)Now - 90000}}, ColHold, "0secs"},
        {"hold flag", {{"hold", true}}, ColHold, "*"},
        {"no hold", {{"hold", 0}}, ColHold, ""},
        {"processor", {{"processor", "GPU"}}, ColProcessor, "GPU"},
    };
    for (const Case &c : cases) {
        Json fields = base("job1");
        // Assigning by key replaces a field of the base record or adds a new one, so a case needs
        // to list only what differs.
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) fields[it.key()] = it.value();
        EXPECT_EQ(cell(fields, c.column), c.expected) << c.what;
    }
    JobDisplayContext dayFirst = ctx();
    dayFirst.monthFirst = false;
    EXPECT_EQ(cell(base("job1"), ColSubmittedOn, dayFirst),
              QDateTime::fromSecsSinceEpoch((long long)Now - 3600).toString("dd/MM hh:mm"));
    EXPECT_EQ(jobColumnHeader(ColEstimatedCompletion), "Estimated\nCompletion");
}

TEST(JobTableTexts, LongestTextsPickTheRowsThatSetAColumnsWidth) {
    std::vector<JobRow> rows;
    for (const char *name : {"job1", "job12345", "job12", "job123456789", "job123"}) rows.push_back(row(base(name)));
    // A column number; inside this test it hides the helper function of the same name.
    const int names = ColJobNumber;
    ASSERT_EQ(rows[3].data.text[names], "job123456789");
    // The result is row indexes, longest text first. The names are 4, 8, 5, 12 and 6 characters
    // long, so two rows give 3 and 1, and asking for nine gives all five as 3, 1, 4, 2, 0.
    EXPECT_THAT(longestTexts(rows, names, 2), ElementsAre(3, 1));
    EXPECT_THAT(longestTexts(rows, names, 9), ElementsAre(3, 1, 4, 2, 0)) << "fewer rows than asked";
    // Equal lengths keep the table's order; nothing for no rows or a column that is not there.
    std::vector<JobRow> same = {row(base("jobA")), row(base("jobB"))};
    EXPECT_THAT(longestTexts(same, names, 1), ElementsAre(0));
    EXPECT_TRUE(longestTexts({}, names, 3).empty());
    // JobColumnCount is one past the last valid column, the nearest index that has to be refused.
    EXPECT_TRUE(longestTexts(rows, int(JobColumnCount), 3).empty());
    EXPECT_TRUE(longestTexts(rows, names, 0).empty());
}

TEST(JobTableSort, OwnAccountFirstThenByTheSortColumns) {
    std::vector<JobRow> rows;
    const double costs[] = {5, 1, 9, 7, 2};
    for (int i = 0; i < 5; ++i) {
        // Odd numbers go to the other account. In descending order the own jobs cost 9, 5 and 2
        // (job2, job0, job4) and the others 7 and 1 (job3, job1). job3 costs more than job0 but
        // still comes after it, because the account is compared before the sort columns and is not
        // reversed with them.
        Json j = base("job" + std::to_string(i), i % 2 ? "99998888777766665555" : "11112222333344445555");
        j["cost"] = costs[i];
        rows.push_back(row(j));
    }
    JobSortSpec spec;
    // Plain clicks on one column go round in three steps: ascending, descending, then unsorted.
    spec.click(ColCostConsumed, false);
    spec.click(ColCostConsumed, false);  // descending
    EXPECT_THAT(names(rows, spec.order(rows, ctx())), ElementsAre("job2", "job0", "job4", "job3", "job1"));
    EXPECT_EQ(spec.label(), "Your Job Queue, sorted by Cost Consumed desc:");
    EXPECT_EQ(spec.headerText(ColCostConsumed), "Cost\nConsumed▼");
    spec.click(ColCostConsumed, false);  // third plain click: unsorted, by time
    EXPECT_TRUE(spec.empty());
    EXPECT_EQ(spec.label(), "Your Job Queue:");
    EXPECT_EQ(spec.headerText(ColCostConsumed), "Cost\nConsumed");
}

TEST(JobTableSort, ShiftClicksAddColumnsAndAPlainClickSortsByOneAlone) {
    JobSortSpec spec;
    spec.click(ColFarmStatus, true);
    spec.click(ColSubmittedOn, true);
    EXPECT_EQ(spec.label(), "Your Job Queue, sorted by Farm Status, Submitted On:");
    // A shift click on a column that is already in the sort turns its direction and keeps its
    // place; it does not add the column twice.
    spec.click(ColSubmittedOn, true);
    EXPECT_EQ(spec.label(), "Your Job Queue, sorted by Farm Status, Submitted On desc:");
    // A plain click drops the other sort columns, even when the clicked one was already among
    // them. The label prints headers on one line, while headerText keeps their line break.
    spec.click(ColFarmStatus, false);
    EXPECT_EQ(spec.label(), "Your Job Queue, sorted by Farm Status:");
    EXPECT_THAT(spec.ascending, ElementsAre(true));
    EXPECT_EQ(spec.headerText(ColSubmittedOn), "Submitted\nOn");
}

TEST(JobTableSort, KeysOfStatesProgressAndMissingValues) {
    const JobDisplayContext c = ctx();
    auto key = [&](Json changes, int column) {
        Json j = base("job1");
        for (auto it = changes.begin(); it != changes.end(); ++it) j[it.key()] = it.value();
        return jobSortKey(row(j), column, c);
    };
    // States with more text after "uploading" sort as "uploading"; unknown ones last.
    EXPECT_EQ(key({{"clientstate", "uploading (42%)"}}, ColFarmStatus).number,
              key({{"clientstate", "uploading"}}, ColFarmStatus).number);
    // A number far above those of the known states, so a state the table has never heard of sorts
    // last instead of failing.
    EXPECT_EQ(key({{"clientstate", "teleporting"}}, ColFarmStatus).number, 1000000);
    EXPECT_EQ(key({{"progress", "42% done"}}, ColProgress).number, 42);
    // Text without a number gives -1, which places it below a job at 0%.
    EXPECT_EQ(key({{"progress", "n/a"}}, ColProgress).number, -1);
    // A missing completion time must sort below any real one, even a time as small as 1.
    EXPECT_LT(key({}, ColEstimatedCompletion).number, key({{"etc", 1}}, ColEstimatedCompletion).number);
    // The key is the part after the first hyphen in lower case, so capitals do not affect the
    // order.
    EXPECT_EQ(key({{"destination", "1-Render-Box"}}, ColDestinationMachine).text, "render-box");
    // A job that names no processor sorts as a CPU job, although the summary row counts it under
    // "?".
    EXPECT_EQ(key({}, ColProcessor).text, "CPU");
    // The budget is stored as text but compared as a number; as text, "100" would sort before
    // "30".
    EXPECT_EQ(key({{"budget", "30"}}, ColBudget).number, 30);
}

TEST(JobTableSummary, CountsSumsAndRanges) {
    JobDisplayContext c = ctx();
    std::vector<JobRow> rows;
    const char *machines[] = {"a", "b", "b", "c", "b"};
    const char *states[] = {"rendering", "uploading 10%", "suspended", "rendering", "teleporting"};
    // The values are picked so that each total can be checked by hand. Output adds up to 0+1+2+3+4
    // = 10 of 5 * 10 = 50 frames, which also gives the 20% progress, and five costs of 1.25 make
    // 6.25, shown as "US $6". Machine b appears three times, and power 5.0 three times against two
    // of 2.5.
    for (int i = 0; i < 5; ++i) {
        Json j = base("job" + std::to_string(i));
        j["destination"] = std::string("1111-") + machines[i];
        j["clientstate"] = states[i];
        j["power"] = i < 2 ? 2.5 : 5.0;
        j["framecount"] = 10;
        j["output"] = i;
        j["cost"] = 1.25;
        if (i == 4) j["hold"] = (long long)Now;
        if (i == 2) j["processor"] = "GPU";
        rows.push_back(row(j, c));
    }
    std::vector<const JobRow *> all;
    for (auto &r : rows) all.push_back(&r);
    auto s = summarizeJobs(all, {}, c);
    // One line each, however many values; the breakdown is the tooltip.
    struct Expect {
        JobColumn column;
        const char *text, *tooltip;
    };
    // The cell names the most frequent value and how many other values there are. Machines and
    // powers are broken down by falling count, with the tie between a and c kept in that order.
    // Farm states follow the order of the states instead, so uploading (1) stands above rendering
    // (2), and the unknown state comes last.
    const Expect expected[] = {
        {ColDestinationMachine, "b +2 more", "b (3)\na (1)\nc (1)"},
        {ColFarmStatus, "rendering +3 more", "uploading (1)\nrendering (2)\nsuspended (1)\nteleporting (1)"},
        {ColPower, "5.0 +1 more", "5.0 (3)\n2.5 (2)"},
        {ColFramesRendered, "10 of 50", ""},
        {ColProgress, "20%", ""},
        {ColCostConsumed, "US $6", ""},
        {ColCostExpected, "", ""},
        {ColHold, "1 of 5", "Yes (1)\nNo (4)"},
        {ColExceptions, "0 of 5", "Yes (0)\nNo (5)"},
        {ColProcessor, "? +1 more", "? (4)\nGPU (1)"},
        {ColJobNumber, "", ""},
        {ColBudget, "", ""},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(jobColumn(e.column).header);
        EXPECT_EQ(s[e.column].text, e.text);
        EXPECT_EQ(s[e.column].tooltip, e.tooltip);
    }
    for (const JobSummaryCell &cell : s) EXPECT_FALSE(cell.text.contains('\n')) << cell.text.toStdString();

    // Two selected: only they are summed; a value all share is the text alone.
    s = summarizeJobs(all, {&rows[1], &rows[2]}, c);
    EXPECT_EQ(s[ColDestinationMachine].text, "b");
    EXPECT_EQ(s[ColDestinationMachine].tooltip, "");
    // One job and nothing selected: nothing.
    auto one = summarizeJobs({&rows[0]}, {}, c);
    for (const JobSummaryCell &cell : one) EXPECT_TRUE(cell.text.isEmpty() && cell.tooltip.isEmpty());
    // The line limit applies to the breakdown: one line allowed counts as
    // three, two lines and "...".
    c.summaryLineMax = 1;
    std::vector<JobRow> five;
    for (int i = 0; i < 5; ++i) {
        Json j = base("m" + std::to_string(i));
        j["destination"] = "1111-m" + std::to_string(i);
        five.push_back(row(j, c));
    }
    std::vector<const JobRow *> fiveRows;
    for (auto &r : five) fiveRows.push_back(&r);
    const JobSummaryCell counted = summarizeJobs(fiveRows, {}, c)[ColDestinationMachine];
    // The limit shortens only the tooltip. The cell still counts all five machines: the first one
    // and 4 more.
    EXPECT_EQ(counted.text, "m0 +4 more");
    EXPECT_EQ(counted.tooltip, "m0 (1)\nm1 (1)\n...");
}

// Ranges stay short: days apart show the days, the same day the times;
// large counts are rounded, the exact figure in the tooltip.
TEST(JobTableSummary, ShortRangesAndCounts) {
    const JobDisplayContext c = ctx();
    // In this format the first five characters are the date and those from index 6 on are the
    // time. The expected ranges below are cut out of it that way.
    const auto when = [](double t) { return QDateTime::fromSecsSinceEpoch((long long)t).toString("MM/dd hh:mm"); };
    const double day = 86400;
    struct Case {
        double first, last;
        long long frames;
        QString submitted, frameText;
    };
    // Two jobs with 70000 frames each make 140000, which is shortened to "140k", while 10 + 10
    // stays "20". Equal start times give one time instead of a range.
    const Case cases[] = {
        {Now, Now, 10, when(Now), "0 of 20"},
        {Now - 3 * day, Now, 10, when(Now - 3 * day).left(5) + QString::fromUtf8(" \u2013 ") + when(Now).left(5),
         "0 of 20"},
        {Now - 60, Now, 70000, when(Now - 60) + QString::fromUtf8(" \u2013 ") + when(Now).mid(6), "0 of 140k"},
    };
    for (const Case &k : cases) {
        // Only the case one minute apart can be skipped, and only where the local time zone puts
        // midnight between the two times. The first case has equal times and the second is three
        // days wide.
        if (when(k.first).left(5) != when(k.last).left(5) && k.last - k.first < day) continue;  // midnight between
        std::vector<JobRow> rows = {
            row({{"jobname", "a"}, {"starttime", (long long)k.first}, {"framecount", k.frames}}),
            row({{"jobname", "b"}, {"starttime", (long long)k.last}, {"framecount", k.frames}})};
        const auto s = summarizeJobs({&rows[0], &rows[1]}, {}, c);
        EXPECT_EQ(s[ColSubmittedOn].text, k.submitted);
        EXPECT_EQ(s[ColFramesRendered].text, k.frameText);
    }
}

TEST(JobTableSummary, CompletionAndRateRanges) {
    const JobDisplayContext c = ctx();
    std::vector<JobRow> rows = {row({{"jobname", "a"},
                                     {"clientstate", "rendering"},
                                     {"etc", (long long)Now + 600},
                                     {"power", 0.8},
                                     {"rateindex", 0},
                                     {"estimate", 3.4}}),
                                row({{"jobname", "b"},
                                     {"clientstate", "rendering"},
                                     {"etc", (long long)Now + 7000},
                                     {"power", 10.0},
                                     {"rateindex", 0},
                                     {"estimate", 1.0}})};
    std::vector<const JobRow *> all = {&rows[0], &rows[1]};
    const auto s = summarizeJobs(all, {}, c);
    // 600 seconds are 10 minutes, and 7000 seconds, just under two hours, round to 2 hours. The
    // "in" that a single cell shows is left out of a range.
    EXPECT_EQ(s[ColEstimatedCompletion].text, QString::fromUtf8("10 minutes \u2013 2 hours"));
    EXPECT_EQ(s[ColRate].text, QString::fromUtf8("US $0.0050 \u2013 US $0.0600"));
    // Estimates are added before rounding: 3.4 + 1.0 = 4.4 gives "US $4".
    EXPECT_EQ(s[ColCostExpected].text, "US $4");
}

TEST(JobActionRules, EnabledByStateAccountAndOnlineState) {
    using A = JobAction;
    const std::string mine = "11112222333344445555", other = "99998888777766665555";
    struct Case {
        const char *what;
        std::vector<Json> jobs;
        bool online;
        std::vector<A> enabled;
    };
    // An empty account means the user's own; the extra fields are laid over last and so can
    // replace the state or the power.
    auto job = [&](const std::string &state, Json more = Json::object(), const std::string &account = "") {
        Json j = base("job", account.empty() ? mine : account);
        j["clientstate"] = state;
        j["power"] = 2.5;
        for (auto it = more.begin(); it != more.end(); ++it) j[it.key()] = it.value();
        return j;
    };
    const Json held = {{"hold", (long long)Now}};
    // The same path that the folder check passed to jobActionStates accepts below. Jobs without
    // this field can never have the open folder action enabled.
    const Json folder = {{"outputfolder", "/out"}};
    // Logs, budget and redirect are there for one job but drop out as soon as two are selected,
    // while power, hold and cancel work on several. Changing the hold needs all selected jobs in
    // the same state, and changing power needs them on the same kind of processor. Another
    // account's job keeps only its logs and cancel, even though it names an output folder.
    const Case cases[] = {
        {"one rendering job of mine",
         {job("rendering", folder)},
         true,
         {A::ShowLogs, A::OpenOutputFolder, A::ChangePower, A::ChangeBudget, A::Hold, A::Redirect, A::Cancel}},
        {"offline: only logs and folder", {job("rendering", folder)}, false, {A::ShowLogs, A::OpenOutputFolder}},
        {"two held jobs unhold",
         {job("rendering", held), job("suspended", held)},
         true,
         {A::ChangePower, A::Unhold, A::Cancel}},
        {"held and not held: neither", {job("rendering", held), job("rendering")}, true, {A::ChangePower, A::Cancel}},
        {"CPU and GPU: no power change",
         {job("rendering"), job("rendering", {{"processor", "GPU"}})},
         true,
         {A::Hold, A::Cancel}},
        {"another account's job", {job("rendering", folder, other)}, true, {A::ShowLogs, A::Cancel}},
        {"cancelled job", {job("cancelled")}, true, {}},
        {"registering job", {job("registering")}, true, {}},
        {"uploading with more text",
         {job("uploading 42%")},
         true,
         {A::ShowLogs, A::ChangePower, A::ChangeBudget, A::Hold, A::Redirect, A::Cancel}},
        {"broken plug-in job", {job("unsubmittable", {{"plugin_job", PluginRecord}})}, true, {A::Resubmit, A::Cancel}},
        {"downloading: no logs, no budget",
         {job("downloading")},
         true,
         {A::ChangePower, A::Hold, A::Redirect, A::Cancel}},
    };
    for (const Case &c : cases) {
        JobDisplayContext context = ctx();
        context.online = c.online;
        std::vector<Job> jobs;
        for (const Json &j : c.jobs) jobs.push_back(Job::from_map(j));
        // Pointers are taken only after the vector is full, because a later push_back could move
        // the jobs and leave the pointers dangling.
        std::vector<const Job *> selected;
        for (const Job &j : jobs) selected.push_back(&j);
        const auto states = jobActionStates(selected, context, [](const std::string &p) { return p == "/out"; });
        std::vector<A> enabled;
        for (int a = 0; a < JobActionCount; ++a) {
            if (states[A(a)]) enabled.push_back(A(a));
            // A disabled action always says why; an enabled one does not.
            EXPECT_EQ(states.reason(A(a)).empty(), states[A(a)]) << c.what << " " << a;
        }
        // The enabled actions are collected by counting up through the enum, so the expected lists
        // have to be written in enum order.
        EXPECT_EQ(enabled, c.enabled) << c.what;
    }
}

// A disabled entry says why, in words that name what to change.
TEST(JobActionRules, DisabledEntriesSayWhy) {
    using A = JobAction;
    auto job = [](const std::string &state, Json more = Json::object()) {
        Json j = base("job");
        j["clientstate"] = state;
        for (auto it = more.begin(); it != more.end(); ++it) j[it.key()] = it.value();
        return Job::from_map(j);
    };
    const Json held = {{"hold", (long long)Now}};
    struct Case {
        std::vector<Job> jobs;
        bool online;
        A action;
        const char *why;
    };
    // The wording depends on the selection: when only one of several jobs stands in the way the
    // text says so, and for a single job it speaks of "the job".
    const Case cases[] = {
        {{job("rendering", held), job("rendering"), job("rendering")},
         true,
         A::Hold,
         "One of the selected jobs is already held."},
        {{job("rendering"), job("rendering")}, true, A::ShowLogs, "Select one job only."},
        {{job("rendering")}, false, A::Cancel, "The agent is offline."},
        {{job("rendering")}, true, A::Unhold, "The job is not held."},
        {{job("cancelled")}, true, A::Cancel, "The job is cancelled."},
        {{job("rendering")}, true, A::OpenOutputFolder, "The farm has not named an output folder yet."},
        {{job("rendering")}, true, A::Resubmit, "Only a job that came from a plug-in can be resubmitted."},
        {{job("rendering", {{"agentguid", "99998888777766665555-x"}})},
         true,
         A::Hold,
         "The job belongs to another account."},
    };
    for (const Case &c : cases) {
        JobDisplayContext context = ctx();
        context.online = c.online;
        std::vector<const Job *> selected;
        for (const Job &j : c.jobs) selected.push_back(&j);
        // The folder check accepts every path here, so the reason for the output folder case can
        // only come from the job not naming one.
        const auto states = jobActionStates(selected, context, [](const std::string &) { return true; });
        EXPECT_FALSE(states[c.action]) << c.why;
        EXPECT_EQ(states.reason(c.action), c.why);
    }
}

TEST(JobSelection, KeepsSelectedNamesAndReportsMissingAskedNamesOnce) {
    JobSelection s;
    // A selected job that is gone is simply no longer selected.
    auto out = s.apply({"a", "b", "c"}, {"b", "gone"});
    EXPECT_THAT(out.rows, ElementsAre(1));
    EXPECT_TRUE(out.missing.empty());
    // Asked-for names replace the old selection; the missing one is reported.
    s.request({"c", "job404"});
    // The request made above wins over the {"a"} passed in as the old selection. "c" is found at
    // row 2, and the other name goes into missing.
    out = s.apply({"a", "b", "c"}, {"a"});
    EXPECT_THAT(out.rows, ElementsAre(2));
    EXPECT_THAT(out.missing, ElementsAre("job404"));
    // The request was used up by the previous call, so "job404" is not reported again and the
    // selection passed in counts once more.
    out = s.apply({"a", "b", "c"}, {"c"});
    EXPECT_THAT(out.rows, ElementsAre(2));
    EXPECT_TRUE(out.missing.empty());
}

// The farm writes relative scene paths with backslashes; the table shows
// them as this system writes paths.
TEST(JobTableTexts, ScenePathsInThisSystemsWay) {
    JobDisplayContext c = ctx();
    Json j = base("job1");
    j["scenefile"] = "scenes\\demo_room.mb";
    j["subscene"] = "frontShape";
    // The separator is set by hand so that both ways of writing the path are checked whatever
    // system runs the test. The record itself has a backslash both times.
    c.pathSeparator = '/';
    EXPECT_EQ(cell(j, ColSceneFile, c), "scenes/demo_room(frontShape)");
    c.pathSeparator = '\\';
    EXPECT_EQ(cell(j, ColSceneFile, c), "scenes\\demo_room(frontShape)");
}

// A row's family tells its state at a glance; a held job says so in its
// state cell and promises no completion time.
TEST(JobRowLook, FamiliesHeldTextAndProgress) {
    struct Case {
        const char *what;
        Json changes;
        JobRowFamily family;
        const char *stateText;
        float progress;
    };
    // The expected families show which condition wins: cancelled beats a hold, and belonging to
    // another account beats the rendering state. Progress comes from the progress text when there
    // is one and otherwise from frames, 3 / 12 = 0.25; -1 means there is nothing to draw a band
    // from.
    const Case cases[] = {
        {"rendering", {{"progress", "42%"}}, JobRowFamily::Running, "rendering", 0.42f},
        {"held while rendering",
         {{"hold", (long long)Now}, {"etc", (long long)Now + 300}},
         JobRowFamily::Held,
         "held",
         -1},
        {"uploading", {{"clientstate", "uploading 10%"}}, JobRowFamily::Waiting, "uploading 10%", -1},
        {"delivered",
         {{"clientstate", "downloaded"}, {"output", 10}, {"framecount", 10}},
         JobRowFamily::Delivered,
         "downloaded",
         1},
        {"cancelled", {{"clientstate", "cancelled"}, {"hold", (long long)Now}}, JobRowFamily::Failed, "cancelled", -1},
        {"frames only", {{"output", 3}, {"framecount", 12}}, JobRowFamily::Running, "rendering", 0.25f},
        {"another account's", {{"agentguid", "99998888777766665555-x"}}, JobRowFamily::OtherAccount, "rendering", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Json j = base("job1");
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) j[it.key()] = it.value();
        const JobRow r = row(j);
        EXPECT_EQ(r.family, c.family);
        EXPECT_EQ(r.data.text[ColFarmStatus], c.stateText);
        EXPECT_NEAR(r.progress, c.progress, 1e-6);
        // The held case carries a completion time five minutes ahead, so the empty cell proves
        // that it was held back and not simply missing.
        if (c.family == JobRowFamily::Held) {
            EXPECT_EQ(r.data.text[ColEstimatedCompletion], "");
        }
    }
}

// Every family's text reads on its row and on its progress band, at rest,
// under the pointer and selected; the families differ from each other.
TEST(JobRowLook, ColoursKeepTheirContrast) {
    const JobRowFamily families[] = {JobRowFamily::Running,   JobRowFamily::Waiting, JobRowFamily::Held,
                                     JobRowFamily::Delivered, JobRowFamily::Failed,  JobRowFamily::OtherAccount};
    std::set<std::tuple<int, int, int>> seen;
    for (const JobRowFamily f : families)
        for (const JobCellState state : {JobCellState::Resting, JobCellState::Hover, JobCellState::Selected}) {
            SCOPED_TRACE(std::string(jobRowFamilyName(f)) + " " + std::to_string(int(state)));
            const JobRowColors c = jobRowColors(f, state);
            EXPECT_GE(contrastRatio(c.text, c.background), 4.5);
            // The progress band lies under the same text as the rest of the row, so it has to
            // reach the same contrast as the background.
            EXPECT_GE(contrastRatio(c.text, progressFill(f, state)), 4.5);
            if (state == JobCellState::Resting) seen.insert({c.background.r, c.background.g, c.background.b});
        }
    // The set drops equal colours, so it is as large as the list of families only if no two of
    // them share a resting background.
    EXPECT_EQ(seen.size(), std::size(families));
    // Black against white gives the largest ratio there is, (1 + 0.05) / (0 + 0.05) = 21, which
    // pins down the formula the checks above depend on.
    EXPECT_NEAR(contrastRatio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
}

TEST(JobFilter, WordsAccountAndFamily) {
    const JobRow mine = row({{"jobname", "job12"},
                             {"agentguid", "11112222333344445555-studio"},
                             {"destination", "11112222333344445555-Render-Box"},
                             {"scenefile", "/p/Forest Walk.blend"},
                             {"renderapp", "blender 4.1"},
                             {"clientstate", "rendering"}});
    // This job is downloaded, but its account puts it in the OtherAccount family, which is what
    // the family cases below expect.
    const JobRow theirs = row({{"jobname", "job13"},
                               {"agentguid", "99998888777766665555-x"},
                               {"scenefile", "/p/city.ma"},
                               {"renderapp", "maya"},
                               {"clientstate", "downloaded"}});
    struct Case {
        const char *text;
        bool thisAccountOnly;
        std::optional<JobRowFamily> family;
        bool mine, theirs;
    };
    // Words match as parts of a text, so "JOB1" finds both job12 and job13. Several words must all
    // be found in the row but may sit in different columns: "render-box" is in the machine and
    // "blender" in the render app. "maya forest" finds nothing because each row has only one of
    // the two.
    const Case cases[] = {
        {"", false, std::nullopt, true, true},
        {"forest", false, std::nullopt, true, false},              // scene, any case
        {"  JOB1  ", false, std::nullopt, true, true},             // name, blanks around
        {"render-box blender", false, std::nullopt, true, false},  // every word, any column
        {"maya forest", false, std::nullopt, false, false},
        {"", true, std::nullopt, true, false},
        {"", false, JobRowFamily::OtherAccount, false, true},
        {"", false, JobRowFamily::Running, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JobFilter f;
        f.setText(c.text);
        f.thisAccountOnly = c.thisAccountOnly;
        f.family = c.family;
        EXPECT_EQ(f.matches(mine), c.mine);
        EXPECT_EQ(f.matches(theirs), c.theirs);
        // The filter counts as empty only when none of its three conditions narrows the list, and
        // blanks alone are not a text.
        EXPECT_EQ(f.empty(), !c.thisAccountOnly && !c.family && QString(c.text).trimmed().isEmpty());
    }
}

// The row of a job this agent uploads shows bytes sent of the total, the
// speed and the time left, from the agent's own reports.
TEST(UploadFigures, SentSpeedAndTimeLeft) {
    // A megabyte here is 1048576 bytes, so the figures below divide evenly.
    const long long MB = 1 << 20;
    UploadFigures f;
    f.add(0.0, 0, 40 * MB);
    EXPECT_EQ(f.text(), "0.0/40.0 MB") << "no speed from one report";
    EXPECT_FALSE(f.secondsLeft());
    f.add(0.5, 1 * MB, 40 * MB);
    EXPECT_EQ(f.bytesPerSecond(), 0) << "half a second says nothing yet";
    f.add(2.0, 4 * MB, 40 * MB);
    // 4 MB in 2 seconds is 2 MB/s, and the remaining 36 MB at that speed take 18 seconds.
    EXPECT_EQ(f.text(), QString::fromUtf8("4.0/40.0 MB \u00b7 2.0 MB/s \u00b7 18 s"));
    EXPECT_EQ(f.longText(), "Uploading: 4.0 MB of 40.0 MB sent, 2.0 MB/s, about 18 s left");
    EXPECT_FLOAT_EQ(f.fraction(), 0.1f);
    // Only the last few seconds count: a stall shows at once.
    f.add(20.0, 4 * MB, 40 * MB);
    f.add(21.0, 4 * MB, 40 * MB);
    // An average since the start would still show some speed here. The two latest reports are a
    // second apart with nothing sent between them, so the answer has to be 0.
    EXPECT_EQ(f.bytesPerSecond(), 0);
    // A restarted upload measures afresh.
    f.add(22.0, 1 * MB, 40 * MB);
    // The bytes sent fell from 4 MB to 1 MB, which can only be a new start. The older reports must
    // be dropped, or the speed would come out negative; a single report is left, and that gives no
    // speed.
    EXPECT_EQ(f.bytesPerSecond(), 0);

    struct Case {
        double seconds;
        const char *text;
    };
    // Seconds are rounded, so 59.4 gives 59, and so are minutes, so 90 seconds give 2. From an
    // hour on the minutes follow the hours, and are left out when they are zero: 3900 seconds are
    // 1 h 5 min but 3600 are just 1 h.
    for (const Case &c :
         {Case{0, "0 s"}, Case{59.4, "59 s"}, Case{90, "2 min"}, Case{3600, "1 h"}, Case{3900, "1 h 5 min"}})
        EXPECT_EQ(shortDuration(c.seconds), c.text);
}

// A row is made again only for a job whose record changed: the fingerprint
// tells any change apart, and the kept row's clock texts follow the time.
TEST(JobRowCache, FingerprintsAndClockTexts) {
    const Json record = base("job1");
    const std::uint64_t print = jobFingerprint(Job::from_map(record));
    EXPECT_EQ(jobFingerprint(Job::from_map(record)), print);
    // Some of these are near misses on purpose: hold as a number and as true must differ, and
    // "renderinh" is one letter away from the state in the base record.
    const Json changes[] = {{{"progress", "11%"}},
                            {{"hold", 5}},
                            {{"hold", true}},
                            {{"power", 2.5}},
                            {{"scenefile", "b"}},
                            {{"etc", 1}},
                            {{"clientstate", "renderinh"}}};
    std::set<std::uint64_t> seen{print};
    for (const Json &change : changes) {
        Json j = record;
        for (auto it = change.begin(); it != change.end(); ++it) j[it.key()] = it.value();
        // The set already holds the fingerprint of the unchanged record, and an insert fails on
        // any value seen before. Each change must therefore differ from the original and from the
        // other changes too.
        EXPECT_TRUE(seen.insert(jobFingerprint(Job::from_map(j))).second) << change.dump();
    }

    JobDisplayContext c = ctx();
    Json held = base("job2");
    held["hold"] = (long long)Now - 5400;
    held["etc"] = (long long)Now + 600;
    JobRow row = makeJobRow(Job::from_map(held), c);
    EXPECT_EQ(row.data.text[ColHold], "22hrs");
    c.now += 3 * 3600;
    // Only the row and the new time are passed in, not the job, so the row has to keep what its
    // clock texts are computed from. The hold had 22.5 hours left; three hours later it has 19.5,
    // shown as "19hrs".
    refreshTimeTexts(row, c);
    EXPECT_EQ(row.data.text[ColHold], "19hrs");
}

// Columns fit their contents within bounds; the scene file takes the rest,
// and what a decision needs fits 1024 pixels on a fresh install.
TEST(JobColumnLayout, WidthsWithinBoundsAndTheDecisionColumnsFit) {
    const int ch = 7;
    struct Case {
        int column, content, header, expected;
    };
    // With 7 pixels to a character the farm status column may be 63 to 154 pixels wide. The wider
    // of contents and header is taken and then held within those bounds: 40 becomes 63, 100 stays
    // and 1000 becomes 154.
    const Case cases[] = {
        {ColFarmStatus, 40, 30, 9 * ch},     // short contents: the minimum
        {ColFarmStatus, 100, 30, 100},       // fits
        {ColFarmStatus, 1000, 30, 22 * ch},  // long contents: the maximum, elided
        {ColHold, 10, 45, 45},               // the header is wider
    };
    for (const Case &c : cases)
        EXPECT_EQ(fittedColumnWidth(c.column, c.content, c.header, ch), c.expected) << jobColumn(c.column).header;
    EXPECT_EQ(sceneColumnWidth(980, 600, ch), 380);
    // Only 980 - 960 = 20 pixels are left over here, less than the scene column's minimum of 18 *
    // 7 = 126, so the minimum wins and the columns together become wider than the space.
    EXPECT_EQ(sceneColumnWidth(980, 960, ch), 18 * ch);

    // Every column once in the default order; the decision columns shown.
    std::set<int> seen(defaultJobColumnOrder().begin(), defaultJobColumnOrder().end());
    EXPECT_EQ(seen.size(), size_t(JobColumnCount));
    // Adds up the smallest widths of the columns shown at first. Showing another column by default
    // or raising a minimum uses up the room checked at the end.
    int width = 0;
    for (int c : defaultJobColumnOrder()) {
        if (!jobColumnShownByDefault(c)) continue;
        width += jobColumnBounds(c).minChars * ch;
    }
    for (int c : {ColFarmStatus, ColProgress, ColEstimatedCompletion, ColHold})
        EXPECT_TRUE(jobColumnShownByDefault(c)) << jobColumn(c).header;
    EXPECT_LE(width, 1024 - 60) << "the shown columns at their minimum fit the window at 1024 pixels";
}

TEST(JobDisplayLayout, SavesAndRestoresOnlyVersionNine) {
    JobDisplayLayout layout;
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end. A header state is binary, so it has to survive being written as ini text.
    layout.headerState = QByteArray("\x00\xff header", 9);
    // columns and ascending belong together by position: column 5 ascending, then column 2
    // descending.
    layout.sort.columns = {5, 2};
    layout.sort.ascending = {true, false};
    layout.userSized = {4, 13};
    const IniDict ini = layout.toIni();
    EXPECT_EQ(ini.at("sortcolumns"), "5,2");
    EXPECT_EQ(ini.at("usersized"), "4,13");
    EXPECT_EQ(ini.at("sortascending"), "True,False");
    const auto back = JobDisplayLayout::fromIni(ini);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->headerState, layout.headerState);
    EXPECT_EQ(back->sort.columns, layout.sort.columns);
    EXPECT_EQ(back->sort.ascending, layout.sort.ascending);
    EXPECT_EQ(back->userSized, layout.userSized);

    EXPECT_FALSE(JobDisplayLayout::fromIni(std::nullopt));
    EXPECT_FALSE(JobDisplayLayout::fromIni(IniDict{{"version", "8"}}));
    // The version alone is enough for a layout. A missing sort entry falls back to column 2
    // ascending.
    const auto defaults = JobDisplayLayout::fromIni(IniDict{{"version", "9"}});
    ASSERT_TRUE(defaults);
    EXPECT_THAT(defaults->sort.columns, ElementsAre(2));
    EXPECT_THAT(defaults->sort.ascending, ElementsAre(true));
    // An entry that is present but empty is not the same as a missing one: it means the user chose
    // no sorting, and the default must not come back.
    const auto unsorted = JobDisplayLayout::fromIni(IniDict{{"version", "9"}, {"sortcolumns", ""}});
    EXPECT_TRUE(unsorted->sort.empty());
    const auto broken = JobDisplayLayout::fromIni(IniDict{{"version", "9"}, {"heading9", "!!not base64!!"}});
    // A header state that cannot be decoded does not reject the layout. It is only flagged, so the
    // other settings stay usable.
    EXPECT_FALSE(broken->headerReadable);
}

TEST(JobActionDone, OneLineSaysWhatWentThrough) {
    // One job is named in the text, while several are only counted. The detail appears just for
    // redirect and power. Showing logs changes nothing, and an empty list of names means nothing
    // went through, so both give an empty text.
    const struct {
        JobAction action;
        std::vector<std::string> names;
        std::string detail, text;
    } cases[] = {
        {JobAction::Hold, {"job7"}, "", "Job job7 held."},
        {JobAction::Unhold, {"job7", "job8"}, "", "2 jobs released from hold."},
        {JobAction::Cancel, {"job7", "job8", "job9"}, "", "3 jobs cancelled."},
        {JobAction::Redirect, {"job7"}, "/renders/new", "Output of job7 now goes to /renders/new."},
        {JobAction::ChangePower, {"job7"}, "4", "Job job7 set to power 4."},
        {JobAction::ShowLogs, {"job7"}, "", ""},
        {JobAction::Hold, {}, "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(actionDoneText(c.action, c.names, c.detail), c.text) << c.text;
}
