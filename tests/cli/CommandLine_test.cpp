// The command line's arguments, exit codes and printing, without an agent.
#include "cli/CommandLine.h"
#include "common/ControlProtocol.h"

#include <gtest/gtest.h>

#include <set>

using namespace vantorell;
using namespace vantorell::cli;
using json = nlohmann::json;

namespace {

// Builds the vector that parse() takes from a braced list, so a test reads like the typed command
// line. The program's own name is left out: the first word is already a command or an option.
Parsed parseLine(std::initializer_list<std::string> words) { return parse(std::vector<std::string>(words)); }

}  // namespace

TEST(CommandLineArguments, UsageErrorsAreCaughtBeforeTheAgentIsAsked) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // part of the message
    };
    // Each row gives the words and a fragment of the message they must produce, so the text around
    // the fragment may change freely. In the "-3" row the word after --power is taken as its value
    // although it starts with a dash: the complaint is about the number, not about an unknown
    // option.
    const std::vector<Case> cases = {
        {{}, "Name a command"},
        {{"frobnicate"}, "Unknown command \"frobnicate\""},
        {{"status", "extra"}, "takes no arguments"},
        {{"jobs", "--initial"}, "--initial belongs to \"watch\""},
        {{"submit"}, "one scene file"},
        {{"submit", "a.blend", "b.blend"}, "one scene file"},
        {{"submit", "a.blend", "--power"}, "--power needs a value"},
        {{"submit", "a.blend", "--power", "fast"}, "--power needs a number above 0"},
        {{"submit", "a.blend", "--power", "-3"}, "--power needs a number above 0"},
        {{"submit", "a.blend", "--colour", "red"}, "Unknown option --colour"},
        {{"hold"}, "needs one or more job names"},
        {{"cancel"}, "needs one or more job names"},
        {{"logs"}, "takes one job name"},
        {{"logs", "job1", "job2"}, "takes one job name"},
        {{"power", "job1"}, "needs the power and one or more job names"},
        {{"power", "fast", "job1"}, "must be a number above 0"},
        {{"jobs", "--wait"}, "belong to \"submit\""},
        {{"hold", "job1", "--frames", "1-3"}, "belong to \"submit\""},
        {{"help", "frobnicate"}, "Unknown command"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        // A usage error leaves the options empty and puts its reason in the error text. Both are
        // checked without stopping, so one wrong row does not hide those after it.
        EXPECT_FALSE(p.options) << line;
        EXPECT_NE(p.error.find(c.error), std::string::npos) << line << "-> " << p.error;
    }
}

TEST(CommandLineArguments, ASubmissionTakesEveryOptionAnywhere) {
    // One option stands before the command and others before and after the scene file, so position
    // must not matter. "Blender 4.2" is a single word with a space in it, as a shell passes it on
    // after quoting.
    const Parsed p = parseLine({"--json", "submit", "--app", "Blender 4.2", "scene.blend", "--frames", "1-10x2",
                                "--output", "out", "--power", "2.5", "--wait", "--output-name", "beauty",
                                "--format", "png", "--email", "a@b.example"});
    // This must stop the test on failure, because the next line dereferences the options.
    ASSERT_TRUE(p.options) << p.error;
    const Options &o = *p.options;
    EXPECT_EQ(o.command, "submit");
    // Only the scene file is left as a plain argument. An option value that slipped through, such
    // as "out", would show up here.
    EXPECT_EQ(o.args, std::vector<std::string>{"scene.blend"});
    EXPECT_EQ(o.app, "Blender 4.2");
    EXPECT_EQ(o.frames, "1-10x2");
    EXPECT_EQ(o.output, "out");
    // 2.5 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(o.power, 2.5);
    EXPECT_EQ(o.outputName, "beauty");
    EXPECT_EQ(o.format, "png");
    EXPECT_EQ(o.email, "a@b.example");
    EXPECT_TRUE(o.wait);
    EXPECT_TRUE(o.json);
}

TEST(CommandLineArguments, JobNamesPowerHelpAndStart) {
    auto hold = parseLine({"hold", "job1", "job2"});
    ASSERT_TRUE(hold.options);
    EXPECT_EQ(hold.options->args, (std::vector<std::string>{"job1", "job2"}));

    // The power command takes its number from the first plain word, not from --power. Here "4"
    // becomes the power and only job1 and job2 stay in the arguments.
    auto power = parseLine({"power", "4", "job1", "job2"});
    ASSERT_TRUE(power.options);
    EXPECT_EQ(power.options->power, 4.0);
    EXPECT_EQ(power.options->args, (std::vector<std::string>{"job1", "job2"}));

    // A job name that looks like an option after "--".
    auto dashed = parseLine({"cancel", "--", "-odd"});
    ASSERT_TRUE(dashed.options);
    // The "--" itself is dropped; only the word after it is kept.
    EXPECT_EQ(dashed.options->args, std::vector<std::string>{"-odd"});

    // Only the first element spells out its type; the other braced words are converted to the type
    // deduced from it.
    for (auto words : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        auto h = parse(words);
        ASSERT_TRUE(h.options);
        EXPECT_TRUE(h.options->help);
        EXPECT_EQ(h.options->command, "");
    }
    // Asking for help lifts the check on arguments: "submit" alone is a usage error, but with
    // --help it parses and keeps the command, so that command's own text can be chosen.
    auto perCommand = parseLine({"submit", "--help"});
    ASSERT_TRUE(perCommand.options);
    EXPECT_TRUE(perCommand.options->help);
    EXPECT_EQ(perCommand.options->command, "submit");

    // --start is enough on its own, whereas a line with no words at all is refused for lacking a
    // command.
    auto startOnly = parseLine({"--start"});
    ASSERT_TRUE(startOnly.options);
    EXPECT_TRUE(startOnly.options->start);
    EXPECT_EQ(startOnly.options->command, "");
}

TEST(CommandLineHelp, EveryCommandHasItsOwnText) {
    for (const char *c : {"status", "jobs", "submit", "hold", "unhold", "cancel", "power", "logs", "watch"}) {
        const std::string text = helpText(c);
        // Searching backwards from position 0 can match only at the very beginning, so this is a
        // "starts with" test.
        EXPECT_EQ(text.rfind("Usage: vantorell " + std::string(c), 0), 0u) << c << ":\n" << text;
    }
    EXPECT_NE(helpText("").find("Exit status"), std::string::npos);
    // An unknown command gives an empty text, not the general help that the empty name gives, so a
    // caller can tell the two apart.
    EXPECT_EQ(helpText("nonsense"), "");
}

TEST(CommandLineExitCodes, EachKindOfRefusalHasItsOwnCode) {
    EXPECT_EQ(exitForErrorCode(control::code::Validation), Invalid);
    EXPECT_EQ(exitForErrorCode(control::code::BadRequest), Invalid);
    EXPECT_EQ(exitForErrorCode(control::code::Refused), FarmRefused);
    EXPECT_EQ(exitForErrorCode(control::code::NoAnswer), FarmRefused);
    EXPECT_EQ(exitForErrorCode(control::code::Offline), Offline);
    // A code the mapping does not know becomes the general Failure, so an unfamiliar refusal still
    // ends with an error status.
    EXPECT_EQ(exitForErrorCode("something new"), Failure);
    // The set drops equal values, so its size is 8 only while the eight codes all differ. A newly
    // added exit code has to be listed here and the count raised with it.
    const std::set<int> distinct = {Ok, Failure, Usage, Invalid, FarmRefused, Offline, NoAgent, JobFailed};
    EXPECT_EQ(distinct.size(), 8u);
}

TEST(CommandLinePrinting, ProgressBarsAndSizes) {
    EXPECT_EQ(humanBytes(0), "0 bytes");
    EXPECT_EQ(humanBytes(1), "1 byte");
    // Units step by 1024: 1536 / 1024 is 1.5. The LL on the next line matters, since 3 << 30 does
    // not fit a 32-bit int.
    EXPECT_EQ(humanBytes(1536), "1.5 KB");
    EXPECT_EQ(humanBytes(3LL << 30), "3.0 GB");
    // The last argument is the number of cells between the brackets. Half of 100 bytes with 10
    // cells fills 5 of them, and the percentage is padded to three places so that the text after
    // it does not move.
    EXPECT_EQ(progressBar(0, 100, 10), "[..........]   0%  0 bytes of 100 bytes");
    EXPECT_EQ(progressBar(50, 100, 10), "[#####.....]  50%  50 bytes of 100 bytes");
    EXPECT_EQ(progressBar(100, 100, 10), "[##########] 100%  100 bytes of 100 bytes");
    // More than the total (a resent file) and an empty job never overflow the bar.
    EXPECT_EQ(progressBar(150, 100, 10), "[##########] 100%  150 bytes of 100 bytes");
    // A total of zero counts as complete, so the share must be settled without dividing by the
    // total.
    EXPECT_EQ(progressBar(0, 0, 4), "[####] 100%  0 bytes of 0 bytes");
}

TEST(CommandLinePrinting, JobsTableKeepsColumnsAlignedAndListsLocalJobsOnce) {
    // job12 is in both lists, as a job is while it uploads, and its power and cost are null. The
    // table has to check for null before it reads those as numbers.
    const json reply = {
        {"jobs",
         {{{"name", "job7"}, {"state", "rendering"}, {"progress", "40%"}, {"frames", 10}, {"delivered", 4},
           {"held", false}, {"power", 8.0}, {"cost", 1.5}, {"app", "Blender 4.2"}, {"scene", "shots\\a.blend"}},
          {{"name", "job12"}, {"state", "uploading"}, {"progress", ""}, {"frames", 120}, {"delivered", 0},
           {"held", true}, {"power", nullptr}, {"cost", nullptr}, {"app", "Maya 2024"}, {"scene", "b.ma"}}}},
        {"local",
         {{{"name", "job12"}, {"state", "uploading"}, {"frames", 120}, {"delivered", 0}, {"app", "Maya 2024"},
           {"scene", "/p/b.ma"}}}}};
    const std::string table = jobsTable(reply);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = table.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(table.substr(start, nl - start));
    // The heading, job7 and job12 make three lines; a fourth would mean the local copy of job12
    // was listed again. The loop above keeps only text that ends in a newline, so an unfinished
    // last row would be missed and fail here too.
    ASSERT_EQ(lines.size(), 3u) << table;
    EXPECT_EQ(lines[0].rfind("JOB ", 0), 0u);
    // Every row's STATE column starts where the heading's does.
    const size_t stateColumn = lines[0].find("STATE");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].substr(stateColumn, 1), " ") << table;
    EXPECT_NE(table.find("uploading (held)"), std::string::npos) << table;
    EXPECT_NE(table.find("4/10"), std::string::npos);
    // The leading space makes this strict: in "shots\a.blend" a backslash stands before the name,
    // so the match succeeds only if the folder was cut off at the Windows separator.
    EXPECT_NE(table.find(" a.blend"), std::string::npos) << "scene shown by its file name: " << table;
    EXPECT_EQ(jobsTable(json::object()), "No jobs.\n");
}

// Farm text with terminal controls (a title change, a screen clear, the
// eight-bit CSI) is printed with each control replaced, by every printer.
TEST(CommandLinePrinting, FarmTextCannotSteerTheTerminal) {
    // The literal is split before "2J" because a hex escape takes in every hex digit that follows:
    // unsplit, the 2 would join \x9b.
    const std::string hostile = "50%\x1b]0;TITLE\x07\x1b[2J\xc2\x9b" "2J\x7f\r";
    const json job = {{"name", "job7" + hostile}, {"state", "rendering" + hostile}, {"progress", hostile},
                      {"frames", 10},  {"delivered", 4}, {"app", "Blender" + hostile}, {"scene", "/p/a" + hostile}};
    struct Case {
        const char *printer;
        std::string out;
    };
    // The order matters: the last check of this test picks the logs by their index, 3.
    const Case cases[] = {
        {"jobs table", jobsTable({{"jobs", {job}}})},
        {"job line", jobLine(job)},
        {"status table", statusTable({{"online", true}, {"farm", "farm" + hostile}, {"account", "a" + hostile},
                                      {"uploads", {{{"job", "job7" + hostile}, {"done", 1}, {"total", 2}}}}})},
        {"logs", logsText({{"job", "job7"}, {"logs", {{{"frames", "1" + hostile}, {"title", hostile},
                                                       {"output", "line one\n\tline two" + hostile}}}}})},
        {"printable", printable(hostile)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printer);
        for (unsigned char control = 0; control < 0x20; ++control) {
            // Newline and tab are let through because tables and logs use them for layout.
            // Carriage return is not, as it would let later text overwrite the line.
            if (control != '\n' && control != '\t') {
                EXPECT_EQ(c.out.find(char(control)), std::string::npos) << int(control) << ": " << c.out;
            }
        }
        EXPECT_EQ(c.out.find('\x7f'), std::string::npos);
        // The two bytes are looked for together, since 0x9b alone can also be a valid part of
        // another UTF-8 character.
        EXPECT_EQ(c.out.find("\xc2\x9b"), std::string::npos);
        // The question mark stands where the bell character was, so this shows both that the
        // control was replaced and that the text before it was kept.
        EXPECT_NE(c.out.find("]0;TITLE?"), std::string::npos) << "the text itself stays readable: " << c.out;
    }
    EXPECT_EQ(printable("50%\x1b[2J"), "50%?[2J");
    // With true as the second argument newlines and tabs stay, while the escape is still replaced.
    EXPECT_EQ(printable("a\nb\tc\x1b", true), "a\nb\tc?");
    // The check mark contains the bytes 0x9c and 0x93, which as code points of their own would be
    // eight-bit controls. Replacing byte by byte would break it, so the text has to be judged by
    // whole characters.
    EXPECT_EQ(printable("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93") << "other characters pass";
    EXPECT_NE(cases[3].out.find("line one\n\tline two"), std::string::npos) << "logs keep their lines";
}

TEST(CommandLinePrinting, FinishedStates) {
    EXPECT_TRUE(isFinished("downloaded"));
    EXPECT_TRUE(isFinished("cancelled"));
    EXPECT_TRUE(isFailed("auto-cancelled"));
    // "downloading" shares its beginning with "downloaded" but is still under way, so states must
    // be compared whole.
    EXPECT_FALSE(isFinished("downloading"));
    EXPECT_FALSE(isFinished("rendering"));
    EXPECT_EQ(jobLine({{"name", "job3"}, {"state", "rendering"}, {"progress", "50%"}, {"frames", 4}, {"delivered", 2}}),
              "job3  rendering  50%  2/4 frames delivered");
}

TEST(ControlSocketPath, RuntimeFolderOrAPrivateFallback) {
    // With or without a trailing slash the folder gives the same path. A missing or relative
    // folder is not used: the path then goes under /tmp, with the user id in the folder's name to
    // keep users apart.
    EXPECT_EQ(control::socketPath(std::string("/run/user/1000"), 1000), "/run/user/1000/Vantorell/agent.sock");
    EXPECT_EQ(control::socketPath(std::string("/run/user/1000/"), 1000), "/run/user/1000/Vantorell/agent.sock");
    EXPECT_EQ(control::socketPath(std::nullopt, 1000), "/tmp/Vantorell-1000/agent.sock");
    EXPECT_EQ(control::socketPath(std::string("relative"), 7), "/tmp/Vantorell-7/agent.sock");
}
