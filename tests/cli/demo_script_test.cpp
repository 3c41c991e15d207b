// The demo's login without a display: however the settings file looks (the
// agent indents its keys), running it any number of times leaves exactly one
// AgentGUID line, which the agent needs to accept the file.
#include "cli_process.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

namespace {

// The path points into the source tree, so the test runs the script as it is being edited.
std::string script() { return std::string(VANTORELL_SOURCE_TREE) + "/scripts/demo-login.sh"; }

TEST(DemoLogin, OneAgentGuidLineHoweverOftenItRuns) {
    struct Case {
        const char *name;
        std::optional<std::string> before;  // absent: no settings file yet
        std::string id;                     // the ID stored afterwards
    };
    // An ID already in the file must survive as written, quotes included; the other cases end with
    // 12345678901234567890. The empty ID counts as none, and its lower-case key has to give way,
    // not stay beside a new line.
    const Case cases[] = {
        {"no settings file", std::nullopt, "12345678901234567890"},
        {"written by the agent, indented", "[Main]\n    AgentGUID = 98765432109876543210\n    tosver = 1\n",
         "98765432109876543210"},
        {"a quoted ID", "[Main]\n    AgentGUID = '98765432109876543210'\n", "'98765432109876543210'"},
        {"a Main section without an ID", "[Other]\n    x = 1\n[Main]\n    lastemail = a@b.test\n",
         "12345678901234567890"},
        {"an empty ID", "[Main]\n  agentguid = \"\"\n", "12345678901234567890"},
        {"no Main section", "[Other]\n    x = 1\n", "12345678901234567890"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string ini = dir.str() + "/share/Vantorell/Vantorell Agent.ini";
        // Without this the folder is absent too, so the script has to create it.
        if (c.before) {
            std::filesystem::create_directories(dir.str() + "/share/Vantorell");
            testutil::writeFile(QString::fromStdString(ini), *c.before);
        }
        // The second run starts from what the first one wrote; a script that appended blindly
        // would leave two lines.
        for (int run = 0; run < 2; ++run) {
            const clitest::Finished r = clitest::run("/bin/bash", {script(), ini}, {"PATH=/usr/bin:/bin"}, dir.str(), 30);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string after = testutil::readFile(QString::fromStdString(ini));
        // regex_match needs the whole line to fit, hence the explicit blanks in front. With icase
        // a leftover "agentguid" is counted as well.
        const std::regex line("[ \\t]*AgentGUID[ \\t]*=[ \\t]*(.*)", std::regex::icase);
        std::vector<std::string> ids;
        std::istringstream lines(after);
        std::smatch match;
        for (std::string l; std::getline(lines, l);)
            if (std::regex_match(l, match, line)) ids.push_back(match[1]);
        // Comparing lists checks number and value together: the right ID stored twice gives two
        // elements and fails.
        EXPECT_EQ(ids, std::vector<std::string>{c.id}) << after;
        EXPECT_NE(after.find("[Main]"), std::string::npos) << after;
        if (c.before && c.before->find("x = 1") != std::string::npos) {
            EXPECT_NE(after.find("x = 1"), std::string::npos) << "the rest stays: " << after;
        }
    }
}

}  // namespace
