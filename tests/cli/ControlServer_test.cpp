// The agent's control channel in this process, with a real tractor talking
// to the reference farm: every request, the stream of changes, and the
// connections it must turn away or survive.
#include "pipeline_env.h"
#include "tractor_e2e_farm.h"
#include "control_client.h"

#include "core/AgentState.h"
#include "core/platform/stub/StubPlatform.h"
#include "jobs/Job.h"
#include "jobs/JobQueue.h"
#include "app/headless/ControlServer.h"

#include <gmock/gmock.h>

#include <QDir>

#include <fcntl.h>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantorell;
using ::testing::HasSubstr;
using namespace tractortest;
using namespace controltest;

namespace {

// The job list's entry for a job, or null.
json findJob(const json &list, const std::string &name) {
    for (const auto &j : list)
        if (j.value("name", "") == name) return j;
    // Indexing a null json with a key gives null again, so a caller may write findJob(...)["held"]
    // == true and simply get false while the job is not listed yet. That is what the polling loops
    // below rely on.
    return nullptr;
}

// Fixture for the tests here: a sandbox with a signed-in artist, a tractor, and a control server
// listening on a socket inside the sandbox. The farm is optional, so the same set-up also serves
// the tests without a connection.
class ControlChannel : public pipeline_env::Sandbox {
protected:
    // The order follows what each step needs: the farm must run before its port can be given to
    // env, env must be complete before the tractor's setup is taken from it, and the server needs
    // the tractor.
    void SetUp() override {
        Sandbox::SetUp();
        signInArtist();
        if (startFarm) {
            farm = std::make_unique<FarmSim>(path("farm"));
            env.useFarms({"127.0.0.1"}, {1}, {}, {farm->port()});
        }
        TractorSetup s = env.setup();
        s.jobQueueFolder = ini;  // the queue the submission writes
        tractor = std::make_unique<Tractor>(s);
        farmLink = tractor.get();
        if (startFarm) {
            tractor->start();
            // Tests start only once the tractor is online; otherwise their first requests could be
            // answered as offline.
            ASSERT_TRUE(eventually([&] { return env.online.load(); })) << farm->log();
        }
        ControlServerOptions o;
        o.socketPath = path("run/Vantorell/agent.sock");
        o.watchInterval = 0.3;
        server = std::make_unique<ControlServer>(*tractor, platform::current(), parts(), o);
        ASSERT_TRUE(server->listen()) << logText();
    }
    // Takes things down in reverse. The server goes first because it holds a reference to the
    // tractor, and the farm stops only after the tractor has been joined. The pointers are checked
    // because GoogleTest runs this even when SetUp failed halfway, and a tractor that was not
    // started is not joined.
    void TearDown() override {
        server.reset();
        farmLink = nullptr;
        if (tractor && startFarm) {
            tractor->start_stopping();
            tractor->join();
        }
        if (farm) farm->stop();
        Sandbox::TearDown();
    }

    std::string socket() const { return server->path(); }

    // Another server of this agent, listening at FOLDER/agent.sock with the
    // options `tweak` sets (limits the test wants small).
    std::unique_ptr<ControlServer> secondServer(const std::string &folder,
                                                const std::function<void(ControlServerOptions &)> &tweak) {
        // This server shares the fixture's tractor, so it must be gone before TearDown stops that.
        // Callers keep it in a local variable, which ends with the test body.
        ControlServerOptions o;
        o.socketPath = path(folder + "/agent.sock");
        tweak(o);
        auto second = std::make_unique<ControlServer>(*tractor, platform::current(), parts(), o);
        // An ASSERT cannot be used here, as it returns without a value and this function has one
        // to return.
        EXPECT_TRUE(second->listen()) << logText();
        return second;
    }

    // A scene with a texture big enough for the upload to report progress.
    std::string writeScene(const std::string &folder, long long textureBytes = 3 << 20) {
        const std::string scene = write(work + "/" + folder + "/scene.blend", "BLENDER scene\n");
        std::string texture(size_t(textureBytes), '\0');
        // Fills the texture with changing bytes instead of zeros. For i = 1, 7919 >> 3 is 989,
        // whose low byte is 221.
        for (size_t i = 0; i < texture.size(); ++i) texture[i] = char((i * 7919) >> 3);
        write(work + "/" + folder + "/tex/wood.png", texture);
        return scene;
    }

    // Sends a complete, valid submission in which `extra` may replace or add fields. A null in
    // `extra` counts as a value and replaces the default, which is how a test submits without
    // naming an application.
    json submit(LineClient &c, const std::string &scene, json extra = json::object()) {
        json r = {{"cmd", "submit"}, {"scene", scene}, {"app", "Blender"}, {"frames", "1-3"}, {"output", path("out")}};
        for (auto &item : extra.items()) r[item.key()] = item.value();
        return c.ask(r, 60);
    }

    // SetUp reads this, so a derived fixture has to change it earlier, in its constructor. The
    // members below are destroyed from the last to the first: server, tractor, farm, then env, so
    // none outlives what it was built from.
    bool startFarm = true;
    TractorEnv env;
    std::unique_ptr<FarmSim> farm;
    std::unique_ptr<Tractor> tractor;
    std::unique_ptr<ControlServer> server;
};

class OfflineControlChannel : public ControlChannel {
protected:
    OfflineControlChannel() { startFarm = false; }
};

}  // namespace

TEST_F(ControlChannel, TheSocketIsPrivateToTheUser) {
    struct stat folder {
    }, sock{};
    ASSERT_EQ(::stat(path("run/Vantorell").c_str(), &folder), 0);
    ASSERT_EQ(::stat(socket().c_str(), &sock), 0);
    // The mask drops the file type bits and leaves the permissions. Nobody but the owner may enter
    // the folder or open the socket.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    // Closing removes the socket file but keeps the server object, so socket() can still be asked
    // for the path and TearDown can still destroy the server.
    server->close();
    EXPECT_FALSE(exists(socket())) << "the socket goes with the channel";
}

TEST_F(ControlChannel, StatusTellsTheFarmTheAccountAndNoUpload) {
    LineClient c(socket());
    ASSERT_TRUE(c.connected());
    const json s = c.ask({{"cmd", "status"}, {"id", "mine"}});
    EXPECT_EQ(s["v"], 1);
    EXPECT_EQ(s["ok"], true) << s;
    EXPECT_EQ(s["online"], true);
    EXPECT_EQ(s["farm"], "127.0.0.1:" + std::to_string(farm->port()));
    EXPECT_EQ(s["account"], "abc123");
    // Comparing with an empty array is stricter than testing for emptiness: null or a missing
    // field would fail.
    EXPECT_EQ(s["uploads"], json::array());
    EXPECT_EQ(s["queued"], 0);
}

TEST_F(ControlChannel, ASubmittedJobIsUploadedWithProgressAndActedOn) {
    // The watcher subscribes before anything is submitted, so it cannot miss the first events. It
    // has a connection of its own, which keeps the stream of events apart from the answers to the
    // requests below.
    LineClient watcher(socket());
    ASSERT_EQ(watcher.ask({{"cmd", "subscribe"}})["subscribed"], true);

    LineClient c(socket());
    const std::string scene = writeScene("proj");
    const json submitted = submit(c, scene, {{"power", 8}});
    ASSERT_EQ(submitted["ok"], true) << submitted << logText();
    ASSERT_EQ(submitted["jobs"].size(), 1u);
    const std::string name = submitted["jobs"][0];
    EXPECT_EQ(name.rfind("job", 0), 0u);

    // The upload reports its bytes and ends with all of them.
    const auto ended = watcher.nextEvent(
        [&](const json &e) { return e["event"] == "upload" && e["job"] == name && e["open"] == false; }, 60);
    ASSERT_TRUE(ended) << farm->log();
    // The texture alone is 3 << 20 = 3145728 bytes, and the scene file adds its own few, hence "at
    // least".
    EXPECT_GE((*ended)["total"].get<long long>(), 3 << 20);
    EXPECT_EQ((*ended)["done"], (*ended)["total"]);
    EXPECT_EQ((*ended)["v"], 1);
    // The job's states reach the watcher as they change.
    EXPECT_TRUE(watcher.nextEvent([&](const json &e) { return e["event"] == "job" && e["job"]["name"] == name; }));

    // The farm lists it once uploaded, with what was asked.
    json listed;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const json j = c.ask({{"cmd", "jobs"}});
            // An error answer may carry no job list. The empty array stands in for it, and the
            // loop just asks again.
            listed = findJob(j.value("jobs", json::array()), name);
            return !listed.is_null() && listed["state"] != "uploading";
        },
        60))
        << farm->log();
    EXPECT_EQ(listed["frames"], 3);
    EXPECT_EQ(listed["mine"], true);
    EXPECT_EQ(listed["app"].get<std::string>().rfind("Blender", 0), 0u);

    const json held = c.ask({{"cmd", "hold"}, {"jobs", {name}}});
    EXPECT_EQ(held["ok"], true) << held;
    EXPECT_EQ(held["done"], json::array({name}));
    // The accepted request and the changed list are two separate things: the list is asked for
    // repeatedly until it shows the hold. The cancel below is followed up the same way.
    ASSERT_TRUE(pumpUntil([&] { return findJob(c.ask({{"cmd", "jobs"}})["jobs"], name)["held"] == true; }, 20));
    EXPECT_EQ(c.ask({{"cmd", "unhold"}, {"jobs", {name}}})["ok"], true);
    const json powered = c.ask({{"cmd", "power"}, {"jobs", {name}}, {"power", 4}});
    EXPECT_EQ(powered["ok"], true) << powered;
    const json logs = c.ask({{"cmd", "logs"}, {"job", name}});
    EXPECT_EQ(logs["ok"], true) << logs;
    // Only the shape is checked, since the job may not have produced any log yet; an empty list
    // passes.
    EXPECT_TRUE(logs["logs"].is_array());

    EXPECT_EQ(c.ask({{"cmd", "cancel"}, {"jobs", {name}}})["ok"], true);
    EXPECT_TRUE(pumpUntil([&] { return findJob(c.ask({{"cmd", "jobs"}})["jobs"], name)["state"] == "cancelled"; }, 20));
    EXPECT_TRUE(logText().find("Submitted " + name + " from the command line") != std::string::npos) << logText();
}

// A pipe in the job folder stays out of the job, and the submission's
// answer names it.
TEST_F(ControlChannel, TheSubmitAnswerNamesWhatTheFolderCannotSend) {
    const std::string scene = writeScene("pipes", 1 << 10);
    // Opening a pipe for reading normally blocks until someone writes to it, so an agent that
    // treated this as a plain file could hang.
    ASSERT_EQ(::mkfifo((work + "/pipes/cache.pipe").c_str(), 0600), 0);
    LineClient c(socket());
    const json submitted = submit(c, scene);
    ASSERT_EQ(submitted["ok"], true) << submitted;
    // Exactly one entry: the scene and its texture must not be reported as left out.
    ASSERT_EQ(submitted["left_out"].size(), 1u) << submitted;
    EXPECT_EQ(submitted["left_out"][0]["name"], "cache.pipe");
    EXPECT_EQ(submitted["left_out"][0]["error"], "Not a regular file");
}

// A queued job one of whose files is no longer a regular file: the upload
// sends the rest, and its closing event names what it left out and why.
TEST_F(ControlChannel, AnUploadNamesTheFilesItLeftOutOnItsLastEvent) {
    LineClient watcher(socket());
    ASSERT_EQ(watcher.ask({{"cmd", "subscribe"}})["subscribed"], true);
    const std::string folder = work + "/leftout";
    write(folder + "/scene.blend", "BLENDER scene\n");
    ASSERT_EQ(::mkfifo((folder + "/cache.pipe").c_str(), 0600), 0);
    const double now = double(std::time(nullptr));
    // Puts the job straight into the queue, past the check a submission makes, with the pipe
    // listed as a 5-byte file. The upload itself must then find out that it cannot be sent. The 14
    // for the scene is the true length of "BLENDER scene" with its newline.
    jobQueue->add_job(
        Job::from_map(
            {{"jobname", "job777"}, {"renderapp", "Blender 4.2"}, {"jobfolder", folder}, {"scenefile", "scene.blend"}}),
        {{"scene.blend", 14, now}, {"cache.pipe", 5, now}});
    // The job did not come through the control channel, so the tractor has to be told to look at
    // the queue.
    tractor->pickup_new_job();
    const auto ended = watcher.nextEvent(
        [&](const json &e) { return e["event"] == "upload" && e["job"] == "job777" && e["open"] == false; }, 60);
    ASSERT_TRUE(ended) << farm->log() << logText();
    ASSERT_EQ((*ended)["failed"].size(), 1u) << *ended;
    EXPECT_EQ((*ended)["failed"][0]["name"], "cache.pipe") << *ended;
    EXPECT_FALSE((*ended)["failed"][0].value("error", "").empty()) << *ended;
}

TEST_F(ControlChannel, SubmissionRefusalsComeBackAsDataAndQueueNothing) {
    const std::string scene = writeScene("ok", 1000);
    write(work + "/notes.txt", "not a scene");
    const std::string modo = write(work + "/modo/scene.lxo", "LXOB");
    struct Case {
        const char *what;
        json request;
        const char *code;
        const char *field;  // "" when the answer names none
    };
    // Each row spoils an otherwise valid submission. Well-formed values that cannot be used give a
    // validation error naming the field. Values of the wrong type, relative paths and a power of
    // zero give a bad request, which names no field.
    const std::vector<Case> cases = {
        {"missing scene", {{"scene", work + "/nowhere/scene.blend"}}, control::code::Validation, "scene"},
        {"unknown app", {{"app", "Frobnicator 9"}}, control::code::Validation, "app"},
        {"app that does not open the scene", {{"app", "Maya"}}, control::code::Validation, "app"},
        {"no app opens it", {{"scene", work + "/notes.txt"}, {"app", nullptr}}, control::code::Validation, "app"},
        {"bad frame list", {{"frames", "3-x"}}, control::code::Validation, "frames"},
        {"bad e-mail", {{"email", "not-an-address"}}, control::code::Validation, "email"},
        {"output name with an extension", {{"output_name", "beauty.final"}}, control::code::Validation, "output_name"},
        {"an output format the app has not",
         {{"scene", modo}, {"app", "Modo"}, {"output_name", "beauty"}, {"output_format", "xyz"}},
         control::code::Validation,
         "output_format"},
        {"relative scene", {{"scene", "proj/scene.blend"}}, control::code::BadRequest, ""},
        {"relative output", {{"output", "out"}}, control::code::BadRequest, ""},
        {"power zero", {{"power", 0}}, control::code::BadRequest, ""},
        {"power as text", {{"power", "fast"}}, control::code::BadRequest, ""},
        {"frames as a number", {{"frames", 12}}, control::code::BadRequest, ""},
    };
    LineClient c(socket());
    for (const Case &k : cases) {
        // The valid scene goes in first so that a row with a scene of its own can replace it.
        // submit() then lays the result over its defaults.
        json request = {{"scene", scene}};
        for (auto &item : k.request.items()) request[item.key()] = item.value();
        const json answer = submit(c, request["scene"], request);
        EXPECT_EQ(answer["ok"], false) << k.what << ": " << answer;
        EXPECT_EQ(code(answer), k.code) << k.what << ": " << answer;
        EXPECT_FALSE(answer["error"].value("message", "").empty()) << k.what;
        EXPECT_EQ(answer["error"].value("message", "").find("plugin"), std::string::npos)
            << k.what << ": a command-line job is not the plug-in's: " << answer;
        // True unless the field is the empty string, so rows without a field skip this comparison.
        if (*k.field) {
            EXPECT_EQ(answer.value("field", ""), k.field) << k.what << ": " << answer;
        }
    }
    // Checked once after the loop, because a job queued by any of the rows would still be there.
    EXPECT_TRUE(jobQueue->jobs(true, true).empty());
    EXPECT_TRUE(jobQueue->broken_headless_plugin_jobs().empty()) << "a refusal is the caller's to show";
}

// A job neither the farm nor the local queue knows is not_found, told apart
// from a refusal; a job the farm lists but will not change is farm_refused.
TEST_F(ControlChannel, UnknownJobsAreNotFoundAndRefusalsNameTheJobs) {
    LineClient c(socket());
    const json unknownRequests[] = {
        {{"cmd", "hold"}, {"jobs", {"job999999"}}},
        {{"cmd", "unhold"}, {"jobs", {"job999999"}}},
        {{"cmd", "cancel"}, {"jobs", {"job999999"}}},
        {{"cmd", "power"}, {"jobs", {"job999999"}}, {"power", 2}},
        {{"cmd", "logs"}, {"job", "job999999"}},
        {{"cmd", "cancel"}, {"jobs", {"plugin42"}}},  // a broken plug-in job that is not there
    };
    for (const json &r : unknownRequests) {
        const json answer = c.ask(r);
        EXPECT_EQ(code(answer), control::code::NotFound) << r << " -> " << answer;
    }
    const std::string other = "55556666777788889999";
    const std::string added = farm->push({"add-jobs", other, "1", "rendering"});
    // The farm's reply has a word before the job name, so the name is what follows the first
    // space.
    const std::string theirs = added.substr(added.find(' ') + 1);
    // Linking the accounts makes the other account's job visible to this one. Without it the
    // answer would be "not found" instead of a refusal.
    farm->push({"link-accounts", "abc123", other});
    const json hold = c.ask({{"cmd", "hold"}, {"jobs", {theirs}}});
    EXPECT_EQ(code(hold), control::code::Refused) << hold;
    EXPECT_EQ(hold["failed"], json::array({theirs}));
    EXPECT_EQ(code(c.ask({{"cmd", "power"}, {"jobs", {theirs}}, {"power", 2}})), control::code::Refused);
}

// Every request that asks the farm is answered within its time-out: a row
// the agent cannot read leaves the rest of the list, and a request the farm
// never answers comes back as farm_no_answer with why.
TEST_F(ControlChannel, EveryRequestThatAsksTheFarmIsAnswered) {
    // The shortened time-out is what the messages below quote as "1 s". It is well under the 10
    // given to ask(), so the agent gives up before the test does.
    env.timeoutOverride = 1.0;
    const std::string added = farm->push({"add-jobs", "abc123", "2", "rendering"});
    std::istringstream in(added.substr(added.find(' ') + 1));
    std::string good, bad;
    in >> good >> bad;
    // Gives one job an output folder of the wrong kind, a bare 7, so that its row cannot be read
    // while the other job's row stays good.
    farm->push({"job-raw", bad, "outputfolder", "7"});
    LineClient c(socket());
    const json list = c.ask({{"cmd", "jobs"}}, 10);
    ASSERT_EQ(list["ok"], true) << list;
    EXPECT_NE(findJob(list["jobs"], good), nullptr) << list;
    EXPECT_EQ(findJob(list["jobs"], bad), nullptr) << list;

    struct Case {
        const char *keyword;
        json request;
    };
    const Case cases[] = {
        {"joblist6", {{"cmd", "jobs"}}},
        {"jobhold", {{"cmd", "hold"}, {"jobs", {good}}}},
        {"jobcancel", {{"cmd", "cancel"}, {"jobs", {good}}}},
        {"executionlogs", {{"cmd", "logs"}, {"job", good}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.keyword);
        // The farm passes over just one message with this keyword, so the next case meets a farm
        // that answers again.
        farm->push({"ignore", k.keyword, "1"});
        const json answer = c.ask(k.request, 10);
        EXPECT_EQ(code(answer), control::code::NoAnswer) << answer;
        EXPECT_THAT(answer["error"].value("message", ""), HasSubstr("no answer within 1 s")) << answer;
    }
    EXPECT_EQ(c.ask({{"cmd", "status"}})["ok"], true) << "the connection goes on";
}

TEST_F(ControlChannel, MalformedRequestsGetAnErrorAndTheConnectionGoesOn) {
    struct Case {
        std::string line;
        const char *code;
    };
    // The order of the checks shows in the codes: the line must be a JSON object, then its version
    // must be 1, and only then are the command and its fields looked at. The last row is valid
    // except for bytes that are not UTF-8, and that spoils the whole line.
    const std::vector<Case> cases = {
        {"garbage", control::code::BadRequest},
        {"[1, 2]", control::code::BadRequest},
        {"\"status\"", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"status\"", control::code::BadRequest},
        {"{\"cmd\": \"status\"}", control::code::BadVersion},
        {"{\"v\": 2, \"cmd\": \"status\"}", control::code::BadVersion},
        {"{\"v\": \"1\", \"cmd\": \"status\"}", control::code::BadVersion},
        {"{\"v\": 1.5, \"cmd\": \"status\"}", control::code::BadVersion},
        {"{\"v\": 1.0, \"cmd\": \"dance\"}", control::code::UnknownCommand},  // 1.0 is version 1
        {"{\"v\": 1}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": 7}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"dance\"}", control::code::UnknownCommand},
        {"{\"v\": 1, \"cmd\": \"hold\", \"jobs\": \"job1\"}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"hold\", \"jobs\": []}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"hold\", \"jobs\": [\"\"]}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"power\", \"jobs\": [\"job1\"]}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"logs\"}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"submit\"}", control::code::BadRequest},
        {"{\"v\": 1, \"cmd\": \"status\", \"x\": \"\xff\xfe\"}", control::code::BadRequest},
    };
    LineClient c(socket());
    for (const Case &k : cases) {
        // The lines end in \r\n here, so a carriage return before the newline must be tolerated.
        // Waiting for the answer before sending the next line keeps answers and rows paired.
        ASSERT_TRUE(c.sendRaw(k.line + "\r\n")) << k.line;
        const auto answer = c.next();
        ASSERT_TRUE(answer) << k.line;
        EXPECT_EQ((*answer)["v"], 1) << k.line;
        EXPECT_EQ((*answer)["ok"], false) << k.line;
        EXPECT_EQ(code(*answer), k.code) << k.line << " -> " << *answer;
    }
    // Blank lines are passed over; the id comes back with an error.
    c.sendRaw("\n  \n");
    // The newline is a separate literal because inside a raw string \n would be two plain
    // characters. The next answer carrying this id also shows that the blank lines before it got
    // none.
    c.sendRaw(R"({"v": 1, "cmd": "dance", "id": {"any": ["json", 1]}})"
              "\n");
    const auto answer = c.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], json::parse(R"({"any": ["json", 1]})"));
    EXPECT_EQ(c.ask({{"cmd", "status"}})["ok"], true);
}

TEST_F(ControlChannel, AnOverlongLineIsRefusedAndOnlyItsConnectionCloses) {
    // Without a newline the line has no end to wait for, so the agent must refuse as soon as the
    // limit is passed. With one, the complete line must be refused just the same.
    for (bool withNewline : {false, true}) {
        LineClient big(socket());
        std::string line(control::MaxRequestBytes + 100, 'x');
        if (withNewline) line += "\n";
        big.sendRaw(line);
        const auto answer = big.next();
        ASSERT_TRUE(answer) << withNewline;
        EXPECT_EQ(code(*answer), control::code::TooLong) << *answer;
        EXPECT_TRUE(big.closedByAgent()) << withNewline;
    }
    // A line of exactly the limit is still read.
    LineClient edge(socket());
    std::string request = R"({"v": 1, "cmd": "status", "pad": ")";
    // The 2 leaves room for the closing quote and brace, so the text comes to exactly
    // MaxRequestBytes. The newline sent after it does not count towards the limit.
    request += std::string(control::MaxRequestBytes - request.size() - 2, ' ') + "\"}";
    ASSERT_EQ(request.size(), control::MaxRequestBytes);
    edge.sendRaw(request + "\n");
    const auto answer = edge.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true) << *answer;

    LineClient after(socket());
    EXPECT_EQ(after.ask({{"cmd", "status"}})["ok"], true);
}

TEST_F(ControlChannel, AnotherUserIsTurnedAwayBeforeAnyRequest) {
    platform::StubPlatform stranger;
    stranger.uid = 1000;
    mkdir(path("run2"));
    ControlServerOptions o;
    o.socketPath = path("run2/agent.sock");
    // The second value is empty: the system could not tell who is calling. That must be refused
    // just like a known other user.
    for (std::optional<unsigned> peer : {std::optional<unsigned>(4242), std::optional<unsigned>()}) {
        stranger.peerUid = peer;
        // Lives for one turn of the loop, so the socket path is free again for the next server.
        ControlServer guarded(*tractor, stranger, parts(), o);
        ASSERT_TRUE(guarded.listen());
        LineClient c(o.socketPath);
        c.sendRaw(R"({"v": 1, "id": 1, "cmd": "hold", "jobs": ["job1"]})"
                  "\n");
        const auto answer = c.next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(code(*answer), control::code::Forbidden) << *answer;
        // The request carried id 1, and an answer to it would have repeated that. The null shows
        // that the refusal came from the connection alone.
        EXPECT_TRUE((*answer)["id"].is_null()) << "no request was read";
        EXPECT_TRUE(c.closedByAgent());
        EXPECT_FALSE(c.next(0.5)) << "nothing more after the refusal";
    }
    EXPECT_TRUE(logText().find("Refused a control connection from user 4242") != std::string::npos) << logText();
    // The same user is served.
    stranger.peerUid = 1000;
    ControlServer served(*tractor, stranger, parts(), o);
    ASSERT_TRUE(served.listen());
    LineClient ok(o.socketPath);
    EXPECT_EQ(ok.ask({{"cmd", "status"}})["ok"], true);
}

// A client that stops reading and then sends an overlong line: the refusal
// of the line finds it over the unread limit and drops it. The agent must not
// touch the dropped client afterwards, and serves the next one.
TEST_F(ControlChannel, AClientDroppedWhileRefusedLeavesTheAgentServing) {
    const auto small = secondServer("run3", [](ControlServerOptions &o) { o.maxUnsentBytes = 10 * 1024; });
    {
        // One read brings both: the answer to the first is still unsent when
        // the second is refused.
        LineClient deaf(small->path());
        // The id is repeated in the answer, so 12 KB of it make this one answer larger than the 10
        // KB allowed to stay unsent.
        std::string burst = json{{"v", 1}, {"id", std::string(12 * 1024, 'x')}, {"cmd", "status"}}.dump() + "\n";
        burst += std::string(70 * 1024, 'y');  // no newline: too long
        deaf.sendRaw(burst);
        // The result is not used; the next line checks the count and prints it on failure.
        pumpUntil([&] { return small->connections() == 0; }, 10);
        EXPECT_EQ(small->connections(), 0u);
    }
    LineClient next(small->path());
    EXPECT_EQ(next.ask({{"cmd", "status"}})["ok"], true);
}

// One batch larger than the unread limit (a long job list at the first
// look) reaches a watcher that reads; only what it leaves unread across
// turns counts against it.
TEST_F(ControlChannel, AWatcherThatReadsGetsABatchLargerThanTheUnreadLimit) {
    const auto small = secondServer("run4", [](ControlServerOptions &o) {
        o.maxUnsentBytes = 16 * 1024;
        o.watchInterval = 0.3;
    });
    farm->push({"add-jobs", "abc123", "300", "rendering,waiting,held"});
    LineClient watcher(small->path());
    ASSERT_EQ(watcher.ask({{"cmd", "subscribe"}})["ok"], true);
    // Names are collected in a set because one job may be reported more than once. The loop ends
    // only when 300 different jobs have arrived.
    std::set<std::string> seen;
    long long bytes = 0;
    while (seen.size() < 300) {
        const auto e = watcher.nextEvent([](const json &e) { return e["event"] == "job"; }, 20);
        ASSERT_TRUE(e) << seen.size() << " jobs seen before the stream stopped\n" << logText();
        seen.insert((*e)["job"]["name"].get<std::string>());
        bytes += (long long)e->dump().size();
    }
    EXPECT_GT(bytes, 16 * 1024) << "the batch must exceed the limit to show anything";
    // The watcher must still be connected: being dropped and missing nothing so far would not be
    // enough.
    EXPECT_EQ(small->connections(), 1u);
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("stopped reading")));
}

// Requests waiting for the farm are bounded per connection: beyond the
// bound the answer is "busy", at once, and the rest are answered in turn.
TEST_F(ControlChannel, TooManyRequestsWaitingForTheFarmAreBusy) {
    const auto bounded = secondServer("run4", [](ControlServerOptions &o) { o.maxInFlight = 3; });
    env.timeoutOverride = 2.0;
    // The farm stays silent on job lists for longer than this test needs, so the accepted requests
    // hold their places until the 2-second time-out.
    farm->push({"ignore", "joblist6", "100"});
    LineClient c(bounded->path());
    // All six are sent without waiting for an answer, so they are pending together. With room for
    // 3, the other 3 must be turned away as busy.
    for (int i = 0; i < 6; ++i) c.sendRaw(json{{"v", 1}, {"id", i}, {"cmd", "jobs"}}.dump() + "\n");
    // Answers are only counted by code, because the busy ones may overtake those still waiting for
    // the farm.
    std::map<std::string, int> codes;
    for (int i = 0; i < 6; ++i) {
        const auto answer = c.next(10);
        ASSERT_TRUE(answer) << "every request is answered";
        codes[code(*answer)]++;
    }
    EXPECT_EQ(codes[control::code::Busy], 3);
    EXPECT_EQ(codes[control::code::NoAnswer], 3);
    farm->push({"ignore", "joblist6", "0"});
}

// With no file descriptor left, accepting fails and the server stops
// listening: it says so in the log and listens again once it can.
TEST_F(ControlChannel, TheChannelListensAgainAfterRunningOutOfDescriptors) {
    const auto again = secondServer("run5", [](ControlServerOptions &o) { o.listenCheckInterval = 0.2; });
    const std::string socketPath = again->path();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    {
        rlimit low = saved;
        // Only the soft limit is lowered, which an ordinary process may raise again later. The cap
        // of 4096 also keeps the filling short where the limit is very high.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const auto fill = [&] {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        };
        fill();
        ASSERT_GT(filler.size(), 8u);
        // The client takes the last descriptor; the agent has none left to accept it.
        std::unique_ptr<LineClient> starved;
        // Frees one descriptor at a time until a client manages to connect, as it may need more
        // than one. Filling up again afterwards takes whatever was left over.
        while (!starved || !starved->connected()) {
            ASSERT_FALSE(filler.empty());
            ::close(filler.back());
            filler.pop_back();
            starved = std::make_unique<LineClient>(socketPath);
        }
        fill();
        // The socket file disappears when the server stops listening, so its absence is the sign
        // to wait for. The descriptors are given back only after that.
        pumpUntil([&] { return !exists(socketPath); }, 5);
        starved.reset();
        for (int fd : filler) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    EXPECT_TRUE(pumpUntil([&] { return logText().find("Control channel stopped listening") != std::string::npos; }, 5))
        << logText();
    // A log line alone would not prove recovery: the socket file must be back, and then a new
    // client must be served.
    ASSERT_TRUE(pumpUntil([&] { return exists(socketPath); }, 5)) << logText();
    LineClient next(socketPath);
    EXPECT_EQ(next.ask({{"cmd", "status"}})["ok"], true);
}

TEST_F(ControlChannel, AFolderWhereTheSocketBelongsIsNamedInTheLog) {
    ControlServerOptions o;
    o.socketPath = path("run6/agent.sock");
    // Creates a folder at the socket's own path, not just its parent. The server must refuse to
    // listen rather than remove it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(o.socketPath)));
    ControlServer blocked(*tractor, platform::current(), parts(), o);
    EXPECT_FALSE(blocked.listen());
    EXPECT_NE(logText().find("\" is a folder, where the agent's socket belongs"), std::string::npos) << logText();
}

TEST_F(ControlChannel, ASecondAgentDoesNotTakeALiveSocket) {
    ControlServerOptions o;
    o.socketPath = socket();
    ControlServer second(*tractor, platform::current(), parts(), o);
    EXPECT_FALSE(second.listen());
    // Connects anew to the shared path, which shows that the failed attempt neither removed nor
    // replaced the first server's socket.
    LineClient c(socket());
    EXPECT_EQ(c.ask({{"cmd", "status"}})["ok"], true) << "the first one still answers";
}

TEST_F(ControlChannel, ClientsThatVanishMidStreamLeaveTheAgentServing) {
    const std::string scene = writeScene("vanish", 8 << 20);
    {
        // A watcher that goes while the upload streams, and one that stops
        // reading; a submitter that goes before its answer.
        LineClient gone(socket());
        ASSERT_EQ(gone.ask({{"cmd", "subscribe"}})["ok"], true);
        LineClient deaf(socket());
        ASSERT_EQ(deaf.ask({{"cmd", "subscribe"}})["ok"], true);
        LineClient submitter(socket());
        const json submitted = submit(submitter, scene);
        ASSERT_EQ(submitted["ok"], true) << submitted;
        // Waits for the first upload event, so the watcher leaves while the 8 MB upload is being
        // reported and not before it began.
        ASSERT_TRUE(gone.nextEvent([](const json &e) { return e["event"] == "upload"; }, 60));
        gone.close();
        LineClient quitter(socket());
        // Two requests are sent and the connection is closed without reading, so their answers
        // have nobody left to go to.
        quitter.sendRaw(json{{"v", 1}, {"cmd", "submit"}, {"scene", scene}, {"output", path("out")}}.dump() + "\n");
        quitter.sendRaw(R"({"v": 1, "cmd": "jobs"})"
                        "\n");
        quitter.close();
        // The condition cannot become true, so this only keeps events running for the given time
        // while the deaf watcher is still connected and not reading.
        pumpUntil([] { return false; }, 1.0);
    }
    // The remaining clients closed at the end of the block above. The count must reach zero, or
    // the agent would be keeping dead connections.
    EXPECT_TRUE(pumpUntil([&] { return server->connections() == 0; }, 20)) << server->connections();
    LineClient after(socket());
    const json s = after.ask({{"cmd", "status"}});
    EXPECT_EQ(s["ok"], true) << s;
    // A new watcher learns the jobs from its subscription, or from the next change.
    const json subscribed = after.ask({{"cmd", "subscribe"}});
    ASSERT_EQ(subscribed["ok"], true);
    // Either is correct, depending on whether the agent already had a job list when the
    // subscription came in.
    EXPECT_TRUE(!subscribed["jobs"].empty() || after.nextEvent([](const json &e) { return e["event"] == "job"; }, 30));
}

TEST_F(OfflineControlChannel, RequestsThatNeedTheFarmSaySo) {
    LineClient c(socket());
    const json s = c.ask({{"cmd", "status"}});
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["online"], false);
    EXPECT_TRUE(s["farm"].is_null());
    EXPECT_EQ(s["account"], "abc123");

    const json jobs = c.ask({{"cmd", "jobs"}});
    EXPECT_EQ(code(jobs), control::code::Offline) << jobs;
    EXPECT_EQ(jobs["local"], json::array()) << "the local queue is still told";

    // The scene really exists, so the submission cannot fail for want of a file and the missing
    // farm is what gets reported.
    const std::string scene = write(work + "/p/scene.blend", "BLENDER\n");
    for (const json &request :
         {json{{"cmd", "hold"}, {"jobs", {"job1"}}}, json{{"cmd", "unhold"}, {"jobs", {"job1"}}},
          json{{"cmd", "cancel"}, {"jobs", {"job1"}}}, json{{"cmd", "power"}, {"jobs", {"job1"}}, {"power", 2}},
          json{{"cmd", "logs"}, {"job", "job1"}}, json{{"cmd", "submit"}, {"scene", scene}}}) {
        const json answer = c.ask(request);
        EXPECT_EQ(code(answer), control::code::Offline) << request << " -> " << answer;
    }
    // Broken plug-in jobs live here and go without the farm.
    PluginJob broken;
    broken.renderapp = "Blender 4.2";
    broken.scenefile = scene;
    jobQueue->add_broken_headless_plugin_job(broken, "Scene has absolute paths");
    // The queue gives the broken job its name, so the test has to look it up before it can cancel
    // the job.
    const std::string name = jobQueue->broken_headless_plugin_jobs().at(0).name;
    EXPECT_EQ(c.ask({{"cmd", "jobs"}})["local"][0]["state"], "unsubmittable");
    // This cancel succeeds where the one for job1 above was answered as offline: the job exists
    // only in the local queue, so the farm need not be asked.
    EXPECT_EQ(c.ask({{"cmd", "cancel"}, {"jobs", {name}}})["ok"], true);
    EXPECT_TRUE(jobQueue->broken_headless_plugin_jobs().empty());
}
