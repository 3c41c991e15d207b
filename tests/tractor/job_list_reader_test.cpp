// The job list read row by row against the last list: the same rows, loads
// and refusals as reading the whole text, rows sent as before kept (not made
// again), rows whose bytes changed made again.
#include "tractor/FarmReplies.h"
#include "tractor/JobListReader.h"

#include "common/PowerLevels.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace vantorell;
using json = nlohmann::ordered_json;

namespace {

// Checks the row-by-row reader against the parser that takes the whole text, and checks which rows
// it keeps between reads. Small builders make farm replies as JSON text; whole() and byRows() turn
// each reading into one comparable string. The later tests feed one reader two or more lists in
// turn, because what it keeps depends on the list before, and compare madeAgain and the row
// revisions. The clock is this fixed value, so results do not depend on when the tests run.
const double Now = 1765000000;

// One job as the farm sends it: a bare array in which position alone gives a value its meaning.
// Tests overwrite entries by index, such as 4 for the level and 19 for the output folder, so
// inserting a column here shifts what they change.
json row(const std::string &name, const std::string &state, const std::string &progress = "10%",
         const std::string &scene = "scene.blend") {
    return json::array({name,       1764990000, "Blender 4.2",
                        10,         23,         "1-3",
                        12.5,       state,      progress,
                        scene,      "",         "20",
                        "abc-host", 1.5,        0,
                        0,          nullptr,    (long long)Now + 600,
                        "abc-host", "/out",     0,
                        "CPU",      "",         "forward"});
}

// The ordered JSON type keeps members as written, so joblist comes last and a compact dump with
// rows ends in "]]}". The cut-short cases below rely on that ending.
json doc(std::vector<json> rows) {
    return json{{"farmload", 55},   {"runninglow", 0.8}, {"runninghigh", nullptr}, {"gpuload", 10},
                {"gpupowerlow", 1}, {"gpupowerhigh", 2}, {"joblist", rows}};
}

std::string text(std::vector<json> rows) { return doc(std::move(rows)).dump(); }

// The default account is the host named in row(), so rows count as the account's own unless a test
// passes another one.
JobDisplayContext context(const std::string &account = "abc-host", double now = Now) {
    JobDisplayContext c = JobDisplayContext::defaults(account, now);
    c.levels = powerLevels();
    return c;
}

// A missing power is written as "-", which keeps it distinct from a power of 0 when two readings
// are compared.
std::string loads(const ProcessorLoadSummary &s) {
    return fmt::format("{}/{}/{}", s.load, s.lowPower ? std::to_string(*s.lowPower) : "-",
                       s.highPower ? std::to_string(*s.highPower) : "-");
}

// What a reading gives, as text to compare: records, loads, rows left out, or the refusal.
template <typename Read>
std::string outcome(Read read) {
    // The exception's message becomes part of the result, so two readings agree on a refusal only
    // if they refuse in the same words.
    try {
        return read();
    } catch (const std::exception &e) {
        return std::string("refused: ") + e.what();
    }
}

// The reference reading: it parses the complete text at once and keeps nothing between calls. Its
// layout must match byRows() character for character, or every comparison fails for reasons of
// format.
std::string whole(const std::string &t) {
    return outcome([&] {
        const JobListResult r = parse_joblist(parse_reply_json(t));
        std::string out = loads(r.cpu) + " " + loads(r.gpu) + "\n";
        for (const Job &j : r.jobs) out += j.to_json() + "\n";
        for (const auto &[name, why] : r.skipped) out += "left out " + name + ": " + why + "\n";
        return out;
    });
}

// The reader is passed by reference so that the list it read last carries over into the next call.
std::string byRows(JobListReader &reader, const std::string &t) {
    return outcome([&] {
        const JobListReader::Rows r = reader.read(t, context());
        std::string out = loads(r.cpu) + " " + loads(r.gpu) + "\n";
        for (const JobRow &row : r.rows) out += row.job.to_json() + "\n";
        for (const auto &[name, why] : r.skipped) out += "left out " + name + ": " + why + "\n";
        return out;
    });
}

}  // namespace

// Every text, read fresh and after a last list, reads as the whole text does.
TEST(JobListReader, ReadsWhatTheWholeListReads) {
    json refused = row("job2", "rendering");
    refused[19] = 7;  // an output folder that is a number
    json unknownLevel = row("job2", "rendering");
    unknownLevel[4] = 99;
    const std::string base = text({row("job1", "rendering"), row("job2", "waiting"), row("job3", "downloaded")});
    // Indented output puts spaces and line breaks between values, so rows cannot be found by
    // assuming the compact form.
    std::string pretty = doc({row("job1", "rendering"), row("job2", "waiting")}).dump(2);
    const struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"the same list", base},
        {"a progress changed",
         text({row("job1", "rendering", "20%"), row("job2", "waiting"), row("job3", "downloaded")})},
        {"a job gone, one come, the order changed",
         text({row("job3", "downloaded"), row("job4", "uploading"), row("job1", "rendering")})},
        {"a pre-pass folded in",
         text({row("job1", "rendering"), row("job2", "waiting"), row("job2GI", "rendering", "40%")})},
        {"a pre-pass before its job",
         text({row("job2GI", "waiting", "5%"), row("job2", "rendering"), row("job1", "rendering")})},
        {"a pre-pass without its job", text({row("job1", "rendering"), row("job9GI", "rendering")})},
        {"a row not a list and a row the record refuses",
         text({row("job1", "rendering"), json("not a row"), refused, row("job3", "downloaded")})},
        {"names that repeat", text({row("job1", "rendering"), row("job1", "waiting"), row("job2", "waiting")})},
        {"a pre-pass of a pre-pass",
         text({row("job2", "waiting"), row("job2GI", "rendering"), row("job2GIGI", "rendering", "70%")})},
        {"spaces and lines between everything", pretty},
        {"quotes, brackets and escapes in a text",
         text({row("job1", "rendering", "10%", "a]\"[b\\\\c{\\u00e9}.blend"), row("job2", "waiting")})},
        {"another member holding brackets",
         R"({"note": [1, {"x": "]"}], "farmload": 5, "runninglow": null, "runninghigh": null, "gpuload": 0,)"
         R"( "gpupowerlow": null, "gpupowerhigh": null, "joblist": [)" +
             row("job1", "rendering").dump() + "]}"},
        {"a member given twice", R"({"farmload": 5, "farmload": 7, "runninglow": null, "runninghigh": null,)"
                                 R"( "gpuload": 0, "gpupowerlow": null, "gpupowerhigh": null, "joblist": []})"},
        {"an empty list", text({})},
        {"a level the farm does not have", text({row("job1", "rendering"), unknownLevel})},
        {"a list cut short", base.substr(0, base.size() - 3)},
        {"a row cut short", base.substr(0, base.find("job2") + 20) + "]]}"},
        {"something after the list", base + " x"},
        {"two rows without a comma",
         [&] {
             // The first "],[" is the join between job1 and job2, as a row holds no nested arrays.
             // Adding 1 steps past the bracket, so only the comma goes and "][" remains.
             std::string t = base;
             return t.erase(t.find("],[") + 1, 1);
         }()},
        {"a list that is not a list", R"({"farmload": 5, "runninglow": null, "runninghigh": null, "gpuload": 0,)"
                                      R"( "gpupowerlow": null, "gpupowerhigh": null, "joblist": {"a": 1}})"},
        {"no loads", R"({"joblist": []})"},
        {"not an object", "[1, 2]"},
        {"not JSON", "joblist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text comes from the whole-list parser, not from a literal, so a case only
        // claims that both readings agree, whether on rows, on rows left out or on a refusal.
        const std::string expected = whole(c.text);
        JobListReader fresh;
        EXPECT_EQ(byRows(fresh, c.text), expected) << "read fresh";
        // This reader has the base list behind it, so rows such as an unchanged job1 can be
        // reused. The first read below tests the step from base to the case; the second repeats
        // the case's own text, also when that text was just refused.
        JobListReader after;
        (void)byRows(after, base);
        EXPECT_EQ(byRows(after, c.text), expected) << "read after a list";
        EXPECT_EQ(byRows(after, c.text), expected) << "read again";
    }
}

// A row whose bytes changed is made again and shows the change; the others
// are the rows made before, not made again.
TEST(JobListReader, OnlyRowsWhoseBytesChangedAreMadeAgain) {
    JobListReader reader;
    const auto first =
        reader.read(text({row("job1", "rendering"), row("job2", "rendering"), row("job3", "waiting")}), context());
    EXPECT_EQ(first.madeAgain, 3u);
    const auto next = reader.read(
        text({row("job1", "rendering"), row("job2", "rendering", "50%"), row("job3", "waiting")}), context());
    ASSERT_EQ(next.rows.size(), 3u);
    // Only job2 differs, by "50%" in place of "10%", so one row of three is made and the revisions
    // of rows 0 and 2 must carry over.
    EXPECT_EQ(next.madeAgain, 1u);
    EXPECT_EQ(next.rows[0].revision, first.rows[0].revision);
    EXPECT_EQ(next.rows[2].revision, first.rows[2].revision);
    EXPECT_NE(next.rows[1].revision, first.rows[1].revision);
    // The display text and the job record are checked separately, since a remade row has to update
    // both.
    EXPECT_EQ(next.rows[1].data.text[ColProgress], "50%");
    EXPECT_EQ(next.rows[1].job.progress(), "50%");
}

// A job whose own row stays but whose pre-pass changed shows the pre-pass's state.
TEST(JobListReader, AChangedPrePassRemakesItsJob) {
    JobListReader reader;
    (void)reader.read(text({row("job7", "downloading", "0%"), row("job7GI", "rendering", "40%")}), context());
    const auto next =
        reader.read(text({row("job7", "downloading", "0%"), row("job7GI", "rendering", "60%")}), context());
    ASSERT_EQ(next.rows.size(), 1u);
    // Two sent rows fold into one shown row. The bytes of job7 are the same in both lists, so
    // comparing its own row alone would keep the old 40%; the shown progress is the pre-pass's
    // 60%, not job7's 0%.
    EXPECT_EQ(next.madeAgain, 1u);
    EXPECT_EQ(next.rows[0].data.text[ColFarmStatus], "GI pass");
    EXPECT_EQ(next.rows[0].data.text[ColProgress], "60%");
    // Again job7's own bytes are unchanged. The row must still be remade, because what it showed
    // came from a pre-pass that is no longer in the list.
    const auto gone = reader.read(text({row("job7", "downloading", "0%")}), context());
    ASSERT_EQ(gone.rows.size(), 1u);
    EXPECT_EQ(gone.rows[0].data.text[ColFarmStatus], "downloading") << "the pre-pass is gone";
}

// Rows made for another account are made again: whose job it is shows.
TEST(JobListReader, AnotherAccountMakesEveryRowAgain) {
    JobListReader reader;
    const std::string t = text({row("job1", "rendering"), row("job2", "waiting")});
    EXPECT_TRUE(reader.read(t, context("abc-host")).rows[0].primary);
    const auto other = reader.read(t, context("xyz-host"));
    // The text is identical to the last read, so the account alone forces both rows to be made
    // again.
    EXPECT_EQ(other.madeAgain, 2u);
    EXPECT_FALSE(other.rows[0].primary);
}

// A kept row's clock texts follow the clock, with a new revision when they change.
TEST(JobListReader, KeptRowsFollowTheClock) {
    JobListReader reader;
    const std::string t = text({row("job1", "rendering"), row("job2", "waiting")});
    const auto first = reader.read(t, context());
    const auto same = reader.read(t, context("abc-host", Now + 1));
    // The rows carry a time of Now + 600. One second later the shown texts are expected to stay
    // the same, but at Now + 300 only 300 of the 600 seconds are left.
    const auto later = reader.read(t, context("abc-host", Now + 300));
    // Updating clock texts does not count as making a row again. A caller that wants to know
    // whether a row looks different must therefore compare revisions, not madeAgain.
    EXPECT_EQ(later.madeAgain, 0u);
    EXPECT_EQ(same.rows[0].revision, first.rows[0].revision);
    EXPECT_NE(later.rows[0].data.text[ColEstimatedCompletion], first.rows[0].data.text[ColEstimatedCompletion]);
    EXPECT_NE(later.rows[0].revision, first.rows[0].revision);
    EXPECT_EQ(later.rows[1].revision, first.rows[1].revision) << "a waiting job has no clock texts";
}
