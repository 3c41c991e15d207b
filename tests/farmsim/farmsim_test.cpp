// The reference farm server, started as a process and driven the way the
// agent drives the real farm.
#include "FarmProcess.h"

#include "common/Checksum.h"
#include "core/Deployment.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"
#include "testutil.h"
#include "common/CkZip.h"

#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>

using namespace farmtest;
using vantorell::FarmCommand;
using vantorell::Field;
using vantorell::Message;
using Json = nlohmann::json;

namespace {

// The account part of the agent's identity. The farm takes twenty digits as a well-formed account
// number, and it keeps the files it receives under this part alone, without the host suffix of
// Iam.
const std::string Guid = "12345678901234567890";
const std::string Iam = Guid + "-testhost";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// md5sum takes a path, so the bytes go through md5.tmp in the test's own folder, and each call
// reuses that one name.
std::string md5Of(const testutil::TempDir &dir, const std::string &bytes) {
    const QString path = dir.file("md5.tmp");
    testutil::writeFile(path, bytes);
    return vantorell::md5sum(path.toStdString());
}

std::string gzip(const std::string &data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // format, which is what the "gzip" encoding of "corralwrite2" announces. Level 1 favours speed
    // over size.
    deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // the stream. The string is cut to total_out afterwards.
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Makes bytes that hardly compress but are the same on each run for the same seed, so a failure
// can be repeated. Unsigned overflow wraps by definition and is part of the generator. Seed 1
// becomes 1103527590; shifted right by 16 that is 16838, whose low byte 198 is the first byte. The
// shift skips the lowest bits, which repeat after short periods in this kind of generator.
std::string pseudoRandom(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

// Fields as text, for readable comparisons.
std::vector<std::string> texts(const Message &m) {
    // A raw field is shown only by its size, for example "<131072 bytes>", so comparing through
    // texts does not compare raw content.
    std::vector<std::string> v;
    for (const auto &f : m) v.push_back(f.isRaw() ? "<" + std::to_string(f.size()) + " bytes>" : f.str());
    return v;
}
using Texts = std::vector<std::string>;

// One piece of an upload. The encoding is empty for plain bytes or "gzip" for packed ones, and a
// piece with no data marks the end of the file.
Message write2(const std::string &wire, const std::string &data, const std::string &encoding) {
    return {"corralwrite2", wire, Field::bytes(data), encoding};
}

// Gives each test a farm of its own on a fresh state folder, so jobs, account states and pending
// files do not leak from one test into the next.
class FarmSim : public ::testing::Test {
protected:
    void SetUp() override { farm = std::make_unique<FarmProcess>(dir.str() + "/state"); }
    // The exit code is checked after each test, so a farm that crashed on the way fails the test
    // even when its expectations held. A test that restarts the farm has the replacement checked
    // here.
    void TearDown() override {
        if (farm) {
            EXPECT_EQ(farm->stop(), 0);
        }
    }
    // Sends the introduction but waits for no answer. A test that needs the farm to know the agent
    // before something else happens sends "ping" and waits for "pong" afterwards. The third field,
    // "True", says that this agent accepts files; "False" is used where it must not be offered
    // any.
    std::unique_ptr<Agent> introduced(int connections = 1) {
        auto a = std::make_unique<Agent>(*farm, connections);
        a->send({"iam", Iam, "True", "PC 4.11", R"({"system":"Linux"})"});
        return a;
    }
    // The folder in which the farm stores a job's uploaded files, so tests can compare what is on
    // disk with what was sent.
    std::string corral(const std::string &job) const { return dir.str() + "/state/jobs/" + job + "/corral/"; }

    // Declared before farm because members are destroyed in reverse order: the process has to end
    // before its state folder is removed.
    testutil::TempDir dir;
    std::unique_ptr<FarmProcess> farm;
};

TEST_F(FarmSim, ConversationAnswersPingAfterKeyExchange) {
    auto agent = introduced();
    agent->send({"ping"});
    EXPECT_EQ(fieldText(agent->waitFor("pong"), 0), "pong");
    // The farm numbers its own messages from 0.
    EXPECT_EQ(agent->engine.recv_sequence(), 1);
}

TEST_F(FarmSim, ConnectionsWithOneKeyShareOneSequence) {
    // Two connections of one conversation; the agent's messages 0 and 1 go out
    // on different connections and the second one arrives first.
    const auto key = vantorell::new_conversation_key();
    const auto pub = vantorell::RsaPublicKey::fromPem(farm->publicKeyPem());
    std::vector<std::unique_ptr<vantorell::FarmConnection>> conns;
    for (int i = 0; i < 2; ++i) {
        const int fd = vantorell::make_socket().connect(farm->addresses()[size_t(i)], 10);
        conns.push_back(std::make_unique<vantorell::FarmConnection>(fd, vantorell::local_address(fd)));
        conns.back()->setupSender(key, vantorell::encrypted_key_text(pub, key));
    }
    // No engine is used here, so the sequence number is written by hand as the first field. Number
    // 1 is sent before number 0 to make the farm put them in order across the two connections.
    conns[1]->send(Message{"1", "ping"});
    conns[1]->send();
    conns[0]->send(Message{"0", "iam", Iam, "True", "PC 4.11", "{}"});
    conns[0]->send();
    std::vector<Message> got;
    const double end = vantorell::monotonic() + 10;
    // The answer may come over either connection, so both are polled in turn, 100 milliseconds at
    // a time, until something arrives or 10 seconds are over.
    while (got.empty() && vantorell::monotonic() < end) {
        for (auto &c : conns) {
            pollfd p{c->socket, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) c->receive();
            while (!c->message_list.empty()) {
                got.push_back(c->message_list.front());
                c->message_list.pop_front();
            }
        }
    }
    // With the raw connections the farm's own number is still in front, so the keyword is found at
    // position 1 and not at 0.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(fieldText(got[0], 0), "0");
    EXPECT_EQ(fieldText(got[0], 1), "pong");
}

TEST_F(FarmSim, OneShotCommandsWithTheStaticLinkKey) {
    // These commands use the link key from the state folder where an Agent would use a fresh
    // conversation key. One names an identity and the next names none, each on a different
    // listener, and "ping" has to be answered both ways.
    FarmCommand ping(farm->linkKey(), Iam, farm->addresses()[0], std::nullopt, "PC 4.11", true, 1);
    const auto pong = ping.response({"ping"}, 10);
    ASSERT_TRUE(pong);
    EXPECT_EQ(fieldText(*pong, 0), "pong");

    FarmCommand bare(farm->linkKey(), std::nullopt, farm->addresses()[1], std::nullopt, "", true, 1);
    const auto again = bare.response({"ping"}, 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(fieldText(*again, 0), "pong");

    // A wrong link key gets no answer, and the farm goes on serving.
    FarmCommand wrong("WrongKey-0123456789abcdefghijklm", Iam, farm->addresses()[0], 2.0, "", true, 1);
    EXPECT_FALSE(wrong.response({"ping"}, 2));
    FarmCommand after(farm->linkKey(), Iam, farm->addresses()[0], std::nullopt, "", true, 1);
    EXPECT_TRUE(after.response({"ping"}, 10));
}

TEST_F(FarmSim, AccountStatuses) {
    // The farm is already running when this is written, so the statuses count only if it reads the
    // file after starting.
    testutil::writeFile(QString::fromStdString(dir.str() + "/state/accounts.json"),
                        R"({"11111111111111111111": "Suspended", "22222222222222222222": "Credit Card Expired"})");
    auto agent = introduced();
    // Covers the ways a status is decided. The two accounts in the file report the text stored
    // there. The others are not in it and go by their length: 20 and 25 digits are "Active", 5 and
    // 26 digits are "Invalid".
    agent->send({"command_header", "1", "checkaccounts", "11111111111111111111", "22222222222222222222", Guid,
                 "12345", "1234567890123456789012345", "12345678901234567890123456"});
    const Message reply = agent->waitFor("command_header");
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(fieldText(reply, 1), "1");
    EXPECT_EQ(fieldText(reply, 2), "checkaccountsdata");
    const Json statuses = Json::parse(fieldText(reply, 3));
    EXPECT_EQ(statuses["11111111111111111111"], "Suspended");
    EXPECT_EQ(statuses["22222222222222222222"], "Credit Card Expired");
    EXPECT_EQ(statuses[Guid], "Active");
    EXPECT_EQ(statuses["12345"], "Invalid");
    EXPECT_EQ(statuses["1234567890123456789012345"], "Active");
    EXPECT_EQ(statuses["12345678901234567890123456"], "Invalid");

    // No account is passed this time, so the answer concerns the one that the conversation
    // introduced itself with. "information2" is answered under the keyword "information".
    agent->send({"command_header", "2", "information2", "checkaccount"});
    const Message info = agent->waitFor("command_header");
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(fieldText(info, 2), "information");
    EXPECT_EQ(Json::parse(fieldText(info, 3))["checkaccount"], "Active");
}

TEST_F(FarmSim, TermsVersionAndCardStateAreSetThroughControlAndSurviveARestart) {
    // Opens a new conversation for each question, so the answer cannot come from something the
    // farm remembered for an older one. It reaches farm by reference and therefore still works
    // after the farm is replaced below.
    auto ask = [&] {
        auto agent = introduced();
        agent->send({"command_header", "3", "information2", "checkaccount", "tosver"});
        const Message info = agent->waitFor("command_header");
        return Json::parse(fieldText(info, 3));
    };
    Json before = ask();
    EXPECT_EQ(before["tosver"], "1");
    EXPECT_EQ(before["checkaccount"], "Active");

    EXPECT_EQ(farm->ctl({"terms", "3"}).first, 0);
    // The status may be given as separate words, which the farm joins with spaces: the reply
    // further down is "Credit Card Expired".
    EXPECT_EQ(farm->ctl({"account-status", Guid, "Credit", "Card", "Expired"}).first, 0);
    EXPECT_NE(farm->ctl({"terms"}).first, 0);
    Json after = ask();
    EXPECT_EQ(after["tosver"], "3");
    EXPECT_EQ(after["checkaccount"], "Credit Card Expired");

    // The old farm has to be stopped explicitly. The assignment below builds the new process
    // before it destroys the old one, so both would otherwise run on the same state folder for a
    // while.
    ASSERT_EQ(farm->stop(), 0);
    farm = std::make_unique<FarmProcess>(dir.str() + "/state");
    EXPECT_EQ(ask()["tosver"], "3");
}

TEST_F(FarmSim, CommandRepliesUnderTheirIdentifier) {
    auto agent = introduced();
    struct Case {
        Message command;
        std::string firstReplyField;
    };
    // Pairs each command with the keyword that must open its reply. An unknown job is a plain
    // refusal, "nak", for cancel, hold and budget, while "executionlogs" still gives its usual
    // result. Only a command the farm does not know at all leads to "error".
    const std::vector<Case> cases = {
        {{"jobnumbers", "3"}, "ok"},
        {{"joblist6", R"({"includeFinishedWithinSeconds": 86400})"}, "joblist6data"},
        {{"information2", "powerlevels", "pricing caveat", "checkaccount", "jobnumber", "tosver", "renderappnamelist"},
         "information"},
        {{"information2", "farmload"}, "information"},
        {{"information2", "runningpowers", "runningpowersgpu"}, "information"},
        {{"information2", "powerlevels", "pricing caveat", "ports", "bademails", "addresses", "renderappnamelist"},
         "information"},
        {{"jobcancel", "job999"}, "nak"},
        {{"jobhold", "job999"}, "nak"},
        {{"jobbudget", "job999", "10", "1"}, "nak"},
        {{"executionlogs", "job999"}, "executionlogsresult"},
        {{"parameters"}, "parametersresult"},
        {{"oktoquit", R"({"for_sleep": false})"}, "yes"},
        {{"nonsense"}, "error"},
    };
    int id = 10;
    for (const Case &c : cases) {
        // The command's own fields follow the header and the identifier, so the reply keyword is
        // found at position 2, behind the same two fields. One reply is awaited before the next
        // command goes out, which keeps the pairs apart.
        Message m{"command_header", std::to_string(id)};
        m.insert(m.end(), c.command.begin(), c.command.end());
        agent->send(m);
        const Message reply = agent->waitFor("command_header");
        SCOPED_TRACE(fieldText(c.command, 0));
        EXPECT_EQ(fieldText(reply, 1), std::to_string(id));
        EXPECT_EQ(fieldText(reply, 2), c.firstReplyField);
        ++id;
    }
    agent->send({"command_header", "99", "jobnumbers", "3"});
    const Message numbers = agent->waitFor("command_header");
    // Three header fields and the three numbers asked for make six. The numbers handed out follow
    // one another, as the first two show.
    ASSERT_EQ(numbers.size(), 6u);
    EXPECT_EQ(std::stoll(fieldText(numbers, 4)), std::stoll(fieldText(numbers, 3)) + 1);

    agent->send({"command_header", "100", "information2", "powerlevels", "jobnumber", "tosver", "outputfolders"});
    const Json info = Json::parse(fieldText(agent->waitFor("command_header"), 3));
    EXPECT_EQ(info["powerlevels"].size(), 23u);
    EXPECT_TRUE(info["powerlevels"][0].contains("snpri"));
    EXPECT_TRUE(info["jobnumber"].is_string());
    EXPECT_TRUE(info["outputfolders"].is_object());
}

TEST_F(FarmSim, RegisteringAnswersRegisteredAndTheJobList) {
    auto agent = introduced();
    agent->send({"registering",
                 R"({"jobname":"job500","agentguid":")" + Iam +
                     R"(","renderapp":"Terragen 4","framecount":10,"power":1.0,"rateindex":0,)"
                     R"("scenefile":"a.tgd","outputfolder":"/out","gipass":true,"filelist":["a.tgd"]})"});
    // Sent before "registered" has been awaited. waitFor leaves messages with other keywords in
    // the queue, so neither answer is lost whichever is asked for first.
    agent->send({"joblist6", R"({"includeFinishedWithinSeconds": 86400})"});
    EXPECT_EQ(fieldText(agent->waitFor("registered"), 1), "job500");
    const Message list = agent->waitFor("joblist6data");
    ASSERT_EQ(list.size(), 2u);
    const Json data = Json::parse(fieldText(list, 1));
    for (const char *key : {"farmload", "runninglow", "runninghigh", "gpuload", "gpupowerlow", "gpupowerhigh"})
        EXPECT_TRUE(data.contains(key)) << key;
    ASSERT_EQ(data["joblist"].size(), 2u);  // the GI pre-pass and the job
    const Json gi = data["joblist"][0];
    const Json row = data["joblist"][1];
    EXPECT_EQ(gi[0], "job500GI");
    // A row is an array read by position, so a shifted column would break its readers. The values
    // from "registering" come back at 0 (jobname), 2 (renderapp), 3 (framecount), 12 (agentguid)
    // and 19 (outputfolder). Position 7 holds the state, which is "uploading" as long as no files
    // were handed in.
    ASSERT_EQ(row.size(), 24u);
    EXPECT_EQ(row[0], "job500");
    EXPECT_TRUE(row[1].is_number_integer());
    EXPECT_EQ(row[2], "Terragen 4");
    EXPECT_EQ(row[3], 10);
    EXPECT_TRUE(row[4].is_number_integer());
    EXPECT_EQ(row[7], "uploading");
    EXPECT_EQ(row[12], Iam);
    EXPECT_EQ(row[19], "/out");

    // Another account sees none of it, and cannot take the name over.
    Agent other(*farm);
    other.send({"iam", "99999999999999999999-other", "True", "PC 4.11", "{}"});
    other.send({"registering", R"({"jobname":"job500"})"});
    EXPECT_EQ(fieldText(other.waitFor("error"), 1), "Unusable job record");
    other.send({"joblist6", "{}"});
    EXPECT_TRUE(Json::parse(fieldText(other.waitFor("joblist6data"), 1))["joblist"].empty());
}

class Upload : public FarmSim {
protected:
    // The order matters: the job has to be registered before "corraljob" opens it for upload. The
    // status and write messages that follow carry no job name, so they apply to the job opened
    // last in that conversation.
    void registerJob(Agent &agent, const std::string &job) {
        agent.send({"registering", R"({"jobname":")" + job + R"(","agentguid":")" + Iam + R"("})"});
        agent.waitFor("registered");
        agent.send({"corraljob", job, "0"});
    }
};

// The farm's answers to "corralstatus" come under three keywords.
Message nextCorralAnswer(Agent &agent) {
    // waitFor looks for a single keyword and records a failure when it does not come, so it cannot
    // wait for one of three. This searches the queue itself and pumps for a tenth of a second
    // between searches.
    const double end = vantorell::monotonic() + 10;
    while (vantorell::monotonic() < end) {
        for (auto it = agent.received.begin(); it != agent.received.end(); ++it) {
            const std::string k = fieldText(*it, 0);
            if (k == "corralintact" || k == "corralresume" || k == "corralerror") {
                // Copied out before the erase, which destroys the element that the iterator points
                // to.
                Message m = *it;
                agent.received.erase(it);
                return m;
            }
        }
        agent.pump(0.1);
    }
    ADD_FAILURE() << "no corral answer";
    return {};
}

// Announces a file by size and checksum and returns what the farm makes of it. "corralintact"
// means that the stored copy matches. "corralresume" gives the offset to continue from in field 2
// and a reason, if there is one, in field 3. "corralerror" has its reason in field 2.
Message offer(Agent &agent, const testutil::TempDir &dir, const std::string &wire, const std::string &content) {
    agent.send({"corralstatus", wire, std::to_string(content.size()), md5Of(dir, content)});
    return nextCorralAnswer(agent);
}

TEST_F(Upload, FilesArriveByteIdenticalRawAndCompressed) {
    auto agent = introduced();
    registerJob(*agent, "job600");
    const std::string raw = pseudoRandom(300000, 1);
    const std::string text = std::string(200000, 'x') + "tail";
    const std::string empty;
    // Wire names use backslashes as separators; on disk the second file ends up in the folders
    // textures/sub. The empty file is there because it has no data to send, only an end mark.
    const std::map<std::string, std::string> files = {
        {"scene.tgd", raw}, {"textures\\sub\\notes.txt", text}, {"empty.dat", empty}};
    for (const auto &[wire, content] : files) {
        const Message answer = offer(*agent, dir, wire, content);
        // The job is new, so the empty file must be asked for like the others: a file that does
        // not exist yet is not the same as one with no bytes.
        ASSERT_EQ(fieldText(answer, 0), "corralresume") << wire;
        EXPECT_EQ(fieldText(answer, 2), "0");
        EXPECT_EQ(fieldText(answer, 3), "");
    }
    // raw chunks for the random file, gzip chunks for the text
    for (size_t at = 0; at < raw.size(); at += 131072)
        agent->send(write2("scene.tgd", raw.substr(at, 131072), ""));
    // The 300000 bytes went out as 131072, 131072 and 37856. The write without data then tells the
    // farm that the file is complete.
    agent->send(write2("scene.tgd", "", ""));
    for (size_t at = 0; at < text.size(); at += 131072)
        agent->send(write2("textures\\sub\\notes.txt", gzip(text.substr(at, 131072)), "gzip"));
    // Each piece above was packed as a gzip stream of its own, so the farm can unpack it without
    // the ones before. The end mark is sent with no encoding because there is nothing to unpack.
    agent->send(write2("textures\\sub\\notes.txt", "", ""));
    agent->send(write2("empty.dat", "", ""));
    // Offering a file a second time is how the sender learns the outcome, since a successful write
    // gets no answer of its own. The same size and checksum must now be reported as intact.
    for (const auto &[wire, content] : files) {
        const Message answer = offer(*agent, dir, wire, content);
        EXPECT_EQ(fieldText(answer, 0), "corralintact") << wire << " " << fieldText(answer, 2);
    }
    agent->send({"corralendjob", "job600", "[]"});
    EXPECT_EQ(fieldText(agent->waitFor("corraljobreceived"), 1), "job600");
    // The files are read from disk only after the farm has reported that it is idle.
    agent->waitFor("corralidle");
    EXPECT_EQ(slurp(corral("job600") + "scene.tgd"), raw);
    EXPECT_EQ(slurp(corral("job600") + "textures/sub/notes.txt"), text);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(corral("job600") + "empty.dat")));

    // A second upload of the same job finds everything intact.
    agent->send({"corraljob", "job600", "0"});
    EXPECT_EQ(fieldText(offer(*agent, dir, "scene.tgd", raw), 0), "corralintact");
    // Closing a job without handing it in again also brings "corralidle".
    agent->send({"corralclose", "job600"});
    agent->waitFor("corralidle");
}

TEST_F(Upload, ResumesAfterADroppedConversation) {
    const std::string content = pseudoRandom(400000, 7);
    {
        auto agent = introduced();
        registerJob(*agent, "job601");
        ASSERT_EQ(fieldText(offer(*agent, dir, "big.bin", content), 0), "corralresume");
        agent->send(write2("big.bin", content.substr(0, 131072), ""));
        agent->send(write2("big.bin", content.substr(131072, 131072), ""));
        // The pong is answered after the two writes before it, so both are known to have reached
        // the farm when the conversation is dropped.
        agent->send({"ping"});
        agent->waitFor("pong");
    }  // the agent drops its connection mid-file
    auto agent = introduced();
    // The job is still registered from the first conversation and only has to be opened again.
    agent->send({"corraljob", "job601", "0"});
    const Message answer = offer(*agent, dir, "big.bin", content);
    ASSERT_EQ(fieldText(answer, 0), "corralresume");
    // Two pieces of 131072 bytes arrived, so the farm continues at 262144. The reason stays empty
    // because nothing was wrong with the part it holds.
    EXPECT_EQ(fieldText(answer, 2), "262144");
    EXPECT_EQ(fieldText(answer, 3), "");
    // The remaining 137856 bytes go out in one write, which shows that a piece may be larger than
    // the 131072 used elsewhere.
    agent->send(write2("big.bin", content.substr(262144), ""));
    agent->send(write2("big.bin", "", ""));
    EXPECT_EQ(fieldText(offer(*agent, dir, "big.bin", content), 0), "corralintact");
    EXPECT_EQ(slurp(corral("job601") + "big.bin"), content);
}

TEST_F(Upload, ChecksumMismatchAsksForAResendThenGivesUp) {
    auto agent = introduced();
    registerJob(*agent, "job602");
    const std::string good = "the real content";
    // Has the same 16 bytes in length as the good text, so the size agrees and only the checksum
    // can tell them apart.
    const std::string bad = "the fake content";
    ASSERT_EQ(fieldText(offer(*agent, dir, "f.txt", good), 0), "corralresume");
    agent->send(write2("f.txt", bad, ""));
    agent->send(write2("f.txt", "", ""));
    // The first mismatch discards the copy and asks for the file from offset 0, with the reason in
    // field 3. A second one for the same file ends in "corralerror", so a sender with a
    // persistently wrong file does not loop.
    const Message first = offer(*agent, dir, "f.txt", good);
    EXPECT_EQ(fieldText(first, 0), "corralresume");
    EXPECT_EQ(fieldText(first, 2), "0");
    EXPECT_EQ(fieldText(first, 3), "Checksum mismatch");
    agent->send(write2("f.txt", bad, ""));
    agent->send(write2("f.txt", "", ""));
    const Message second = offer(*agent, dir, "f.txt", good);
    EXPECT_EQ(fieldText(second, 0), "corralerror");
    EXPECT_EQ(fieldText(second, 2), "Checksum mismatch");
    // A larger file than announced starts over.
    agent->send(write2("g.txt", "0123456789", ""));
    agent->send(write2("g.txt", "", ""));
    // The farm holds 10 bytes and is offered 5, so the stored copy cannot be the beginning of the
    // file. The test asks only that some reason is given, not for its wording.
    const Message shorter = offer(*agent, dir, "g.txt", "01234");
    EXPECT_EQ(fieldText(shorter, 0), "corralresume");
    EXPECT_EQ(fieldText(shorter, 2), "0");
    EXPECT_NE(fieldText(shorter, 3), "");
}

TEST_F(Upload, UnsafeWireNamesAreRefused) {
    auto agent = introduced();
    registerJob(*agent, "job603");
    // Covers steps to a parent folder, at the start and further in, absolute paths with either
    // slash, a drive letter, an empty part between two separators, an empty name and a "." part.
    // The last would stay inside the folder but is refused as well.
    for (const std::string wire : {"..\\escape.txt", "a\\..\\..\\escape.txt", "\\abs.txt", "/abs.txt",
                                   "C:\\x.txt", "a\\\\b.txt", "", "a\\.\\b"}) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(fieldText(offer(*agent, dir, wire, "x"), 0), "corralerror");
        // The offer and the write are each refused with a message of their own. offer has already
        // taken the first one out of the queue, so this waits for the answer to the write.
        agent->send(write2(wire, "data", ""));
        const Message refused = agent->waitFor("corralerror");
        EXPECT_EQ(fieldText(refused, 1), wire);
    }
    // The pong shows that the farm has worked through the writes above, so the checks on disk do
    // not run too early.
    agent->send({"ping"});
    agent->waitFor("pong");
    // Both names with ".." would resolve to this path, one level above the corral folder. The next
    // check looks one level higher still.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.str() + "/state/jobs/job603/escape.txt")));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.str() + "/state/jobs/escape.txt")));
    EXPECT_FALSE(QFile::exists("/abs.txt"));
    // Corrupt compressed data fails the file, not the conversation.
    agent->send(write2("z.bin", "not gzip at all", "gzip"));
    EXPECT_EQ(fieldText(agent->waitFor("corralerror"), 1), "z.bin");
    agent->send({"ping"});
    agent->waitFor("pong");
}

TEST_F(FarmSim, ControlVerbsPushToTheAgent) {
    auto agent = introduced();
    // The control command comes from another process and could overtake the introduction. Waiting
    // for the pong makes sure that the farm knows the agent before anything is pushed.
    agent->send({"ping"});
    agent->waitFor("pong");
    struct Case {
        std::vector<std::string> args;
        Message expected;
    };
    // Pairs the control arguments with the message that the agent must get. JSON arguments have to
    // arrive unchanged, and "hold" works with job names and without.
    const std::vector<Case> cases = {
        {{"note", R"([{"text":"hello"}])"}, {"note", R"([{"text":"hello"}])"}},
        {{"hold", "job1", "job2"}, {"hold", "job1", "job2"}},
        {{"hold"}, {"hold"}},
        {{"cancel", "job3"}, {"cancel", "job3"}},
        {{"restart", "now"}, {"restart", "now"}},
        {{"restart", R"({"now": true, "version_number": 4.12})"}, {"restart", R"({"now": true, "version_number": 4.12})"}},
        {{"clear_guids"}, {"clear_guids"}},
        {{"exit"}, {"exit"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The exit code only says that the farm accepted the verb; the message that reaches the
        // agent is checked separately, field by field.
        const auto [code, answer] = farm->ctl(c.args);
        EXPECT_EQ(code, 0) << answer;
        EXPECT_EQ(texts(agent->waitFor(fieldText(c.expected, 0))), texts(c.expected));
    }
    // An unknown verb, and a note that is not JSON, must fail visibly to the caller with a
    // non-zero exit code.
    const auto [badCode, badAnswer] = farm->ctl({"frobnicate"});
    EXPECT_NE(badCode, 0);
    EXPECT_NE(farm->ctl({"note", "not json"}).first, 0);

    // Comes last because it ends the conversation that the cases above depend on.
    EXPECT_EQ(farm->ctl({"drop-connections"}).first, 0);
    EXPECT_TRUE(agent->closedByFarm());
}

TEST_F(FarmSim, RefusedPortsAndStalls) {
    const auto port = std::to_string(farm->addresses()[0].port);
    // The ports are chosen by the system at start, so the number is taken from the farm's
    // announcement. Only this listener is closed; the one at position 1 has to go on answering.
    ASSERT_EQ(farm->ctl({"refuse-port", port}).first, 0);
    EXPECT_THROW(vantorell::make_socket().connect(farm->addresses()[0], 5), vantorell::SocketError);
    {
        FarmCommand other(farm->linkKey(), Iam, farm->addresses()[1], std::nullopt, "", true, 1);
        EXPECT_TRUE(other.response({"ping"}, 10));
    }
    ASSERT_EQ(farm->ctl({"accept-port", port}).first, 0);
    // The listener must come back on the same port, since the address read at the start is used
    // again.
    FarmCommand back(farm->linkKey(), Iam, farm->addresses()[0], std::nullopt, "", true, 1);
    EXPECT_TRUE(back.response({"ping"}, 10));

    auto agent = introduced();
    // The delay itself is not measured. The 10 second limit leaves ample room for the 1.5 second
    // stall, and the test asks only that the answer still comes.
    ASSERT_EQ(farm->ctl({"stall", "1.5"}).first, 0);
    agent->send({"ping"});
    agent->waitFor("pong", 10);  // answered once the stall is over
}

TEST_F(FarmSim, GarbageAndStalledClientsHurtOnlyThemselves) {
    // A half-finished key exchange that stalls.
    const int stalled = vantorell::make_socket().connect(farm->addresses()[0], 5);
    // A 4096-bit RSA block is 512 bytes, or 684 characters in Base64, so the header looks like a
    // proper key exchange. Only three characters follow, and the socket stays open until the end
    // of the test, which keeps the farm waiting on it throughout.
    const std::string half = "00000684:abc";
    ::send(stalled, half.data(), half.size(), MSG_NOSIGNAL);
    struct Case {
        std::string bytes;
    };
    const std::vector<Case> garbage = {
        {"hello farm, here is nonsense\r\n"},
        {"00000010:!!!!!!!!!!"},               // key exchange that is not Base64
        {"00000008:QUFBQUFB"},                 // Base64, but not an RSA block
        {"48:" + std::string(48, '\x7f')},     // a frame under the link key that does not decrypt to fields
        {"999999999999:"},                     // an absurd length
        {std::string("\0\0\0\0\0\0", 6)},
    };
    // Each piece gets a connection of its own, closed right after sending, so the farm meets both
    // the bad bytes and the sudden end, and one case cannot hide another.
    for (const Case &g : garbage) {
        const int fd = vantorell::make_socket().connect(farm->addresses()[1], 5);
        ::send(fd, g.bytes.data(), g.bytes.size(), MSG_NOSIGNAL);
        vantorell::close_socket(fd);
    }
    // A conversation whose agent disconnects in the middle of a message.
    {
        Agent partial(*farm);
        partial.send({"iam", Iam, "True", "PC 4.11", "{}"});
        // The field of 100000 characters makes up nearly all of what is queued, so sending half of
        // the buffer stops inside this message.
        partial.send({"corraljob", "jobX", std::string(100000, '9')});
        // Moves the queued messages into the connection's outgoing buffer without sending them.
        // Half of it is then written straight to the socket, past the engine, and leaving the
        // block closes the connection.
        partial.engine.fill_ready_connections();
        auto &c = partial.engine.connection(0);
        ::send(c.socket, c.outgoing.memoryView().data(), c.outgoing.len() / 2, MSG_NOSIGNAL);
    }
    // This agent uses the first listener, where the stalled client still hangs, and the command
    // below uses the second, which received the garbage. Both must still serve others.
    auto agent = introduced();
    agent->send({"ping"});
    EXPECT_EQ(fieldText(agent->waitFor("pong"), 0), "pong");
    FarmCommand ping(farm->linkKey(), Iam, farm->addresses()[1], std::nullopt, "", true, 1);
    EXPECT_TRUE(ping.response({"ping"}, 10));
    vantorell::close_socket(stalled);
}

TEST_F(FarmSim, StateAndKeysSurviveARestart) {
    const std::string pub = farm->publicKeyPem();
    const std::string link = farm->linkKey();
    {
        auto agent = introduced();
        agent->send({"registering", R"({"jobname":"job700","agentguid":")" + Iam + R"("})"});
        agent->waitFor("registered");
        agent->send({"corraljob", "job700", "5"});
        agent->send(write2("kept.txt", "kept!", ""));
        agent->send(write2("kept.txt", "", ""));
        agent->send({"corralendjob", "job700", "[]"});
        // The job has to be completely handed in before the farm is stopped, since the second half
        // of the test expects its file to be intact.
        agent->waitFor("corralidle");
    }
    ASSERT_EQ(farm->stop(), 0);
    // Starts on the same state folder, this time with an option that makes the farm write its keys
    // and addresses to a file for agents.
    farm = std::make_unique<FarmProcess>(dir.str() + "/state",
                                         std::vector<std::string>{"--write-deployment", dir.str() + "/dep.json"});
    EXPECT_EQ(farm->publicKeyPem(), pub);
    EXPECT_EQ(farm->linkKey(), link);
    const Json dep = Json::parse(slurp(dir.str() + "/dep.json"));
    EXPECT_EQ(dep["farmPublicKey"], pub);
    EXPECT_EQ(dep["staticLinkKey"], link);
    // Both listeners share one host, which is listed once, while each port has an entry of its own
    // in listener order. The ports are compared with the new process, as a restart brings new
    // ones.
    EXPECT_EQ(dep["farm"]["urls"], Json::array({"127.0.0.1"}));
    EXPECT_EQ(dep["farm"]["ports"], Json::array({farm->addresses()[0].port, farm->addresses()[1].port}));
    // The test key counts 12 + 10 + 10 characters, and it is stored without a line end, which
    // would make it 33.
    EXPECT_EQ(link.size(), 32u);
    // The agent reads it as its deployment configuration.
    const auto parsed = vantorell::parseDeployment(slurp(dir.str() + "/dep.json"), dir.str() + "/dep.json");
    EXPECT_EQ(parsed.staticLinkKey, link);
    EXPECT_EQ(parsed.farm.ports, (std::vector<int>{farm->addresses()[0].port, farm->addresses()[1].port}));
    EXPECT_EQ(parsed.farmPublicKey, pub);

    auto agent = introduced();
    agent->send({"joblist6", "{}"});
    const Json list = Json::parse(fieldText(agent->waitFor("joblist6data"), 1));
    // The job was registered without "gipass", so it has a single row and no pre-pass in front of
    // it.
    ASSERT_EQ(list["joblist"].size(), 1u);
    EXPECT_EQ(list["joblist"][0][0], "job700");
    EXPECT_NE(list["joblist"][0][7], "uploading");  // uploaded, then rendered
    agent->send({"corraljob", "job700", "5"});
    EXPECT_EQ(fieldText(offer(*agent, dir, "kept.txt", "kept!"), 0), "corralintact");
}

}  // namespace

namespace {

TEST_F(FarmSim, ReceivesTheAgentsFiles) {
    auto agent = introduced();
    const std::string content = pseudoRandom(300000, 3);
    const std::string sum = md5Of(dir, content);
    const std::string size = std::to_string(content.size());
    agent->send({"filestatus", "techsupport.zip", size, sum});
    EXPECT_EQ(texts(agent->waitFor("fileresume")), (Texts{"fileresume", "techsupport.zip", "0", ""}));
    // Here the data comes before the name, the other way round than in "corralwrite2". The empty
    // write ends the transfer after 131072 of 300000 bytes, and the farm keeps the partial copy.
    agent->send({"filewrite", Field::bytes(content.substr(0, 131072)), "techsupport.zip"});
    agent->send({"filewrite", Field::bytes(""), "techsupport.zip"});
    // Makes sure that the farm has taken both writes before the conversation is replaced.
    agent->send({"ping"});
    agent->waitFor("pong");
    // The rest arrives in a later conversation, from where the farm stopped.
    agent = introduced();
    agent->send({"filestatus", "techsupport.zip", size, sum});
    EXPECT_EQ(texts(agent->waitFor("fileresume")), (Texts{"fileresume", "techsupport.zip", "131072", ""}));
    agent->send({"filewrite", Field::bytes(content.substr(131072)), "techsupport.zip"});
    agent->send({"filewrite", Field::bytes(""), "techsupport.zip"});
    // As with job uploads, the sender confirms a finished file by offering it again.
    agent->send({"filestatus", "techsupport.zip", size, sum});
    EXPECT_EQ(texts(agent->waitFor("fileintact")), (Texts{"fileintact", "techsupport.zip"}));
    EXPECT_EQ(slurp(dir.str() + "/state/received/" + Guid + "/techsupport.zip"), content);

    // A wrong copy is thrown away and asked for again from the start.
    agent->send({"filestatus", "techsupport.zip", size, md5Of(dir, "other")});
    EXPECT_EQ(texts(agent->waitFor("fileresume")), (Texts{"fileresume", "techsupport.zip", "0", "checksum"}));
    agent->send({"filestatus", "..\\up.zip", "5", sum});
    // A name that leads out of the folder is answered with "filebusy", since this exchange has
    // other keywords than the job upload.
    EXPECT_EQ(fieldText(agent->waitFor("filebusy"), 1), "..\\up.zip");
}

TEST_F(FarmSim, DeliversFilesToTheAgent) {
    auto agent = introduced();
    // The farm must have handled the introduction before a file is pushed, or it might find no
    // conversation to offer it to.
    agent->send({"ping"});
    agent->waitFor("pong");
    const std::string content = pseudoRandom(500000, 9);
    const QString source = dir.file("frames.zip");
    testutil::writeFile(source, content);
    const auto [code, answer] = farm->ctl({"send-file", source.toStdString(), "job5\\frames.zip"});
    ASSERT_EQ(code, 0) << answer;
    const Message status = agent->waitFor("filestatus");
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(fieldText(status, 1), "job5\\frames.zip");
    EXPECT_EQ(fieldText(status, 2), std::to_string(content.size()));
    EXPECT_EQ(fieldText(status, 3), md5Of(dir, content));
    // Resume part-way, as an agent holding a partial copy does.
    agent->send({"fileresume", "job5\\frames.zip", "100000", ""});
    std::string got;
    for (;;) {
        const Message w = agent->waitFor("filewrite");
        // When waitFor runs into its timeout it returns an empty message. This assertion then ends
        // the test before w[1] is read.
        ASSERT_EQ(w.size(), 3u);
        EXPECT_TRUE(w[1].isRaw());
        // An empty piece is the end mark, as it is when the agent sends.
        if (w[1].size() == 0) break;
        got += w[1].str();
    }
    // The farm has to skip exactly the 100000 bytes the agent claimed to hold and send the other
    // 400000.
    EXPECT_EQ(got, content.substr(100000));
    EXPECT_EQ(fieldText(agent->waitFor("filestatus"), 1), "job5\\frames.zip");  // offered again to confirm
    agent->send({"fileintact", "job5\\frames.zip"});
    // The pong follows the farm's handling of "fileintact", so an offer made in reply to that
    // would already be in the queue searched below.
    agent->send({"ping"});
    agent->waitFor("pong");
    EXPECT_TRUE(std::none_of(agent->received.begin(), agent->received.end(),
                             [](const Message &m) { return fieldText(m, 0) == "filestatus"; }));
    // An agent that does not receive files is offered none.
    Agent quiet(*farm);
    quiet.send({"iam", Iam, "False", "PC 4.11", "{}"});
    quiet.send({"ping"});
    quiet.waitFor("pong");
    const auto [again, offered] = farm->ctl({"send-file", source.toStdString(), "job5\\again.zip"});
    EXPECT_EQ(again, 0);
    // Two conversations of this account are open, but only the first introduced itself with
    // "True". The count of 1 shows that the quiet one was left out.
    EXPECT_THAT(offered, ::testing::HasSubstr("to 1 conversation"));
    // Gives a wrongly sent offer half a second to arrive, since its absence cannot be awaited.
    quiet.pump(0.5);
    EXPECT_TRUE(std::none_of(quiet.received.begin(), quiet.received.end(),
                             [](const Message &m) { return fieldText(m, 0) == "filestatus"; }));
    // A source that does not exist and a wire name with a parent step must both be refused by the
    // control command itself.
    EXPECT_NE(farm->ctl({"send-file", "/nonexistent", "x"}).first, 0);
    EXPECT_NE(farm->ctl({"send-file", source.toStdString(), "..\\x"}).first, 0);
}

// A pushed file waits for its account until the agent settles it: a
// conversation that ends first leaves it to the next one, a newer
// conversation takes it over, and "fileintact" or a refused build ends it.
TEST_F(FarmSim, OffersAnUnsettledFileAgainInTheNextConversation) {
    const QString source = dir.file("frames.zip");
    testutil::writeFile(source, pseudoRandom(1000, 4));
    {
        // The block limits the life of this agent: it sees the offer, does not answer and
        // disconnects at the closing brace, which leaves the file unsettled.
        auto first = introduced();
        first->send({"ping"});
        first->waitFor("pong");
        const auto [code, answer] = farm->ctl({"send-file", source.toStdString(), "job5\\frames.zip"});
        ASSERT_EQ(code, 0) << answer;
        EXPECT_THAT(answer, ::testing::HasSubstr("to 1 conversation"));
        EXPECT_EQ(fieldText(first->waitFor("filestatus"), 1), "job5\\frames.zip");
    }  // gone without an answer
    // Nothing is sent beyond the introduction, which alone must bring the waiting offer.
    auto second = introduced();
    EXPECT_EQ(fieldText(second->waitFor("filestatus"), 1), "job5\\frames.zip");
    // A newer conversation of the agent takes the offer over from a silent one.
    auto third = introduced();
    EXPECT_EQ(fieldText(third->waitFor("filestatus"), 1), "job5\\frames.zip");
    third->send({"fileintact", "job5\\frames.zip"});
    third->send({"ping"});
    third->waitFor("pong");
    auto fourth = introduced();
    // One second is allowed for an offer to turn up. The earlier conversations received theirs
    // through the same introduction, so silence here means that the file was settled.
    fourth->pump(1.0);
    EXPECT_TRUE(std::none_of(fourth->received.begin(), fourth->received.end(),
                             [](const Message &m) { return fieldText(m, 0) == "filestatus"; }));

    // A file for an account that is not connected waits for it.
    const auto [code, answer] = farm->ctl({"send-file", source.toStdString(), "VantorellAgent-4.12.zip", "99999999999999999999"});
    ASSERT_EQ(code, 0) << answer;
    EXPECT_THAT(answer, ::testing::HasSubstr("to 0 conversation"));
    Agent other(*farm);
    other.send({"iam", "99999999999999999999-otherhost", "True", "PC 4.11", "{}"});
    EXPECT_EQ(fieldText(other.waitFor("filestatus"), 1), "VantorellAgent-4.12.zip");
    // A build the agent could not install is answered in place of "fileintact".
    other.send({"subversion_error", R"({"desc": "The subversion build version could not be determined"})"});
    other.send({"ping"});
    other.waitFor("pong");
    // A second conversation of the same account shows that the error settled the file for good and
    // did not just end one offer.
    Agent again(*farm);
    again.send({"iam", "99999999999999999999-otherhost", "True", "PC 4.11", "{}"});
    again.pump(1.0);
    EXPECT_TRUE(std::none_of(again.received.begin(), again.received.end(),
                             [](const Message &m) { return fieldText(m, 0) == "filestatus"; }));
}

// "add-job" makes a job the farm knows without an upload; "cut-delivery"
// ends the conversation once that much of the next file went out.
TEST_F(FarmSim, CutsADeliveryShortWhenTold) {
    EXPECT_EQ(farm->ctl({"add-job", R"({"jobname":"job9","agentguid":")" + Iam + R"(","outputfolder":"/out/9"})"}).first, 0);
    // Job names become folder names below state/jobs, so one with a path step in it is refused.
    EXPECT_NE(farm->ctl({"add-job", R"({"jobname":"../job9"})"}).first, 0);
    // Several records at once, as a long job list is filled.
    EXPECT_EQ(farm->ctl({"add-job", R"({"jobname":"job10","agentguid":")" + Iam + R"(","outputfolder":"/out/10"})",
                         R"({"jobname":"job11","agentguid":")" + Iam + R"(","outputfolder":"/out/11"})"})
                  .first,
              0);
    // A cut after 0 bytes is not accepted as a setting.
    EXPECT_NE(farm->ctl({"cut-delivery", "0"}).first, 0);
    const std::string content = pseudoRandom(600000, 5);
    const QString source = dir.file("big.zip");
    testutil::writeFile(source, content);
    auto agent = introduced();
    agent->send({"ping"});
    agent->waitFor("pong");
    // Has to be set before the file is pushed, since it applies to the next delivery.
    ASSERT_EQ(farm->ctl({"cut-delivery", "200000"}).first, 0);
    ASSERT_EQ(farm->ctl({"send-file", source.toStdString(), "job9\\big.zip"}).first, 0);
    // The farm sends the output folders ahead of the offer so that the agent knows where the files
    // belong. It was not asked for, so there is no header or identifier and the JSON stands at
    // position 1. It covers the account's other jobs too, here job11.
    const Message info = agent->waitFor("information");
    EXPECT_EQ(Json::parse(fieldText(info, 1))["outputfolders"]["job9"], "/out/9");
    EXPECT_EQ(Json::parse(fieldText(info, 1))["outputfolders"]["job11"], "/out/11");
    agent->waitFor("filestatus");
    agent->send({"fileresume", "job9\\big.zip", "0", ""});
    EXPECT_TRUE(agent->closedByFarm());
    // closedByFarm left the pieces it read in the queue, and their sizes add up to the offset from
    // which the next conversation continues.
    size_t got = 0;
    for (const Message &m : agent->received)
        if (fieldText(m, 0) == "filewrite") got += m[1].size();
    // The cut may come somewhat after 200000 bytes but not before, and it has to come before all
    // 600000 have been sent.
    EXPECT_GE(got, 200000u);
    EXPECT_LT(got, content.size());
    // The next conversation gets all of it.
    auto next = introduced();
    next->waitFor("filestatus");
    // Continuing at the counted offset must yield exactly the missing rest, without a gap or an
    // overlap.
    next->send({"fileresume", "job9\\big.zip", std::to_string(got), ""});
    std::string rest;
    for (;;) {
        const Message w = next->waitFor("filewrite");
        if (w[1].size() == 0) break;
        rest += w[1].str();
    }
    EXPECT_EQ(rest, content.substr(got));
}

}  // namespace

namespace {

TEST(FarmSimRender, RendersFramesAndDeliversThemInArchives) {
    testutil::TempDir dir;
    // The fixture starts its farm without extra options, so this test makes its own. At 0.02
    // seconds a frame the 7 frames take a fraction of a second to render. Destruction runs in
    // reverse order: the agent disconnects, the farm stops, and the folder goes last.
    FarmProcess farm(dir.str() + "/state", {"--render-seconds-per-frame", "0.02"});
    Agent agent(farm);
    agent.send({"iam", Iam, "True", "PC 4.11", "{}"});
    agent.send({"registering", R"({"jobname":"job800","agentguid":")" + Iam +
                                   R"(","framecount":7,"hres":320,"vres":180,"power":1.0,"rateindex":0,)"
                                   R"("outputfolder":"/home/me/out"})"});
    agent.waitFor("registered");
    agent.send({"corraljob", "job800", "3"});
    agent.send({"corralwrite2", "s.tgd", Field::bytes("abc"), ""});
    agent.send({"corralwrite2", "s.tgd", Field::bytes(""), ""});
    // Handing in the job is what lets the farm start rendering; nothing else is sent to ask for
    // it.
    agent.send({"corralendjob", "job800", "[]"});
    agent.waitFor("corralidle");

    std::vector<std::pair<std::string, size_t>> archives;  // wire name, entries
    // The farm delivers the frames in two archives. Each goes through the full exchange of
    // folders, offer, pieces, second offer and confirmation before the next is awaited.
    for (int n = 1; n <= 2; ++n) {
        const Message info = agent.waitFor("information");
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(Json::parse(fieldText(info, 1))["outputfolders"]["job800"], "/home/me/out");
        // Allows more time than the default because the frames have to be rendered and packed
        // before the offer can come.
        const Message status = agent.waitFor("filestatus", 20);
        ASSERT_EQ(status.size(), 4u);
        const std::string wire = fieldText(status, 1);
        // Archives are numbered from 1 and sit in a folder named after the job, so the first is
        // "job800\job800_1.zip".
        EXPECT_EQ(wire, "job800\\job800_" + std::to_string(n) + ".zip");
        agent.send({"fileresume", wire, "0", ""});
        std::string bytes;
        for (;;) {
            const Message w = agent.waitFor("filewrite");
            ASSERT_EQ(w.size(), 3u);
            if (w[1].size() == 0) break;
            bytes += w[1].str();
        }
        // Takes the farm's second offer of the same archive out of the queue. If it stayed there,
        // the next round would mistake it for the offer of the second archive.
        EXPECT_EQ(fieldText(agent.waitFor("filestatus"), 1), wire);
        EXPECT_EQ(md5Of(dir, bytes), fieldText(status, 3));
        agent.send({"fileintact", wire});
        const QString zip = dir.file(QString::fromStdString("a" + std::to_string(n) + ".zip"));
        testutil::writeFile(zip, bytes);
        const auto entries = vantorell::ckzip::list(zip.toStdString());
        archives.emplace_back(wire, entries.size());
        // One archive is enough to check the contents: frame numbers start at 1 and are padded to
        // four digits, and the picture has the size given by "hres" and "vres" at registration.
        if (n == 1) {
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries[0].name, "job800_0001.png");
            const QString out = dir.file("unpacked");
            vantorell::ckzip::unzip(zip.toStdString(), out.toStdString());
            const QImage frame(out + "/job800_0001.png");
            EXPECT_EQ(frame.width(), 320);
            EXPECT_EQ(frame.height(), 180);
        }
    }
    // How the frames are split between the archives is left open; together they must hold all 7.
    EXPECT_EQ(archives[0].second + archives[1].second, 7u);

    Json row;
    // The state changes only after the farm has handled the last "fileintact", so the list is
    // asked for repeatedly, up to 50 times with a tenth of a second between.
    for (int attempt = 0; attempt < 50; ++attempt) {
        agent.send({"joblist6", "{}"});
        // Without "gipass" there is no pre-pass row, so the job itself is the first entry.
        row = Json::parse(fieldText(agent.waitFor("joblist6data"), 1))["joblist"][0];
        if (row[7] == "downloaded") break;
        agent.pump(0.1);
    }
    EXPECT_EQ(row[7], "downloaded");
    // The 7 frames of the job appear as the range "1-7".
    EXPECT_EQ(row[5], "1-7");
    EXPECT_EQ(row[8], "100%");
    EXPECT_GT(row[13].get<double>(), 0.0);
}

}  // namespace
