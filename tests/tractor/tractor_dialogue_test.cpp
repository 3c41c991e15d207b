// The tractor against a small farm on loopback: connecting, introducing
// itself, keep-alive, reconnecting, what the farm pushes, and the requests.
#include "tractor_testfarm.h"

#include "core/AgentState.h"
#include "jobs/JobQueue.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QFile>
#include <QThread>

using namespace vantorell;
using namespace tractortest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// A tractor connected to one farm, with the farm answering commands through `answers`.
struct Connected {
    // Members are destroyed in reverse order, so the tractor goes before the farm it talks to and
    // the environment it was set up from.
    TractorEnv env;
    TestFarm farm;
    std::unique_ptr<Tractor> tractor;
    // keyword of a command -> reply fields (after the identifier); absent: no reply
    std::function<std::optional<std::vector<std::string>>(const std::vector<std::string> &)> answers;

    // With `start` false the tractor exists but its thread does not run yet, so a test can connect
    // signals, fill the job queue or change settings before the first conversation.
    explicit Connected(bool start = true) {
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        farm.setHandler([this](TestFarm &f, const Message &m) {
            // A command arrives as the header word, an identifier, the keyword and its arguments.
            // `answers` sees it from the keyword on: {"command_header", id, "jobfaster", "job1",
            // "2.5"} becomes {"jobfaster", "job1", "2.5"}, so cmd[0] is the keyword and cmd[1] the
            // first argument.
            if (m.size() >= 3 && m[0] == "command_header" && answers) {
                const auto all = texts(m);
                const auto reply = answers(std::vector<std::string>(all.begin() + 2, all.end()));
                // Staying silent leaves the request pending, which is how tests reach the timeout
                // and resend paths.
                if (!reply) return;
                // The reply repeats the command's identifier, because that is what the tractor
                // matches it to the waiting request by.
                Message out{"command_header", m[1].str()};
                for (const auto &r : *reply) out.emplace_back(r);
                f.send(std::move(out));
            }
        });
        tractor = std::make_unique<Tractor>(env.setup());
        if (start) startAndWait();
    }
    // Waits for both ends: the farm has the introduction and the tractor has reported itself
    // online. A failure here is recorded but does not stop the test.
    void startAndWait() {
        tractor->start();
        EXPECT_TRUE(eventually([&] { return farm.hasReceived("iam") && env.online; }));
    }
    // The tractor is joined and the farm stopped before any member is destroyed. The farm's
    // handler captures `this` and reads `answers`, which is declared last and would otherwise be
    // gone first.
    ~Connected() {
        tractor->start_stopping();
        tractor->join();
        farm.stop();
    }
};

}  // namespace

TEST(TractorDialogue, IntroducesItselfAndAsksForOutputFolders) {
    Connected c;
    const auto first = c.farm.received().at(0);
    EXPECT_THAT(
        first,
        ElementsAre(
            "iam", "abc123-workstation", "True", "PC 4.11",
            R"({"system":"Linux","node":"workstation","release":"6.1","version":"#1","machine":"x86_64","processor":""})"));
    EXPECT_TRUE(eventually([&] { return c.farm.hasReceived("information2"); }));
    EXPECT_TRUE(
        c.env.logs.contains("Connected to farm via 127.0.0.1:" + std::to_string(c.farm.port()) + ", receiving = True"));
    EXPECT_TRUE(c.env.logs.contains("Chose port " + std::to_string(c.farm.port())));
    c.tractor->start_stopping();
    c.tractor->join();
    EXPECT_FALSE(c.env.online);
    EXPECT_TRUE(c.env.logs.contains("Connection closed"));
    EXPECT_TRUE(c.env.logs.contains("Receiving: True, shutdown: True"));
}

TEST(TractorDialogue, PingsAnIdleLinkAndEndsWithoutPong) {
    farmSettings().reset();
    // Created without starting, so that the short intervals below are in place before the tractor
    // thread runs.
    Connected c(false);
    farmSettings().set("TractorPingInterval", 0.3);
    farmSettings().set("TractorPingTimeout", 0.5);
    farmSettings().set("TractorReconnectInterval", 0.3);
    bool answerPong = true;
    std::mutex m;
    // Takes the place of the handler installed by `Connected`, so commands get no replies in this
    // test and "ping" is the one word that can be answered.
    c.farm.setHandler([&](TestFarm &f, const Message &msg) {
        std::lock_guard<std::mutex> lock(m);
        if (msg[0] == "ping" && answerPong) f.send({"pong"});
    });
    c.startAndWait();
    // Three pings at 0.3 s intervals take longer than the 0.5 s pong timeout, so still being in
    // the first conversation shows that the pongs were counted.
    EXPECT_TRUE(eventually([&] { return c.farm.countReceived("ping") >= 3; }));
    EXPECT_EQ(c.farm.conversations(), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        answerPong = false;
    }
    EXPECT_TRUE(eventually([&] { return c.env.logs.contains("Ping failed to get a pong. Tractor exiting"); }));
    // A missing pong ends the conversation, not the tractor thread: after the reconnect interval
    // it introduces itself to the farm again.
    EXPECT_TRUE(eventually([&] { return c.farm.conversations() >= 2; }));
}

TEST(TractorDialogue, ReconnectsWhenTheFarmGoesAway) {
    Connected c(false);
    std::atomic<int> reconnected{0};
    // Connected before the start so that a signal wrongly sent for the first conversation would be
    // counted too. With no context object the lambda runs in the emitting thread, hence the
    // atomic.
    QObject::connect(c.tractor.get(), &Tractor::on_reconnected, [&] { ++reconnected; });
    c.startAndWait();
    EXPECT_EQ(reconnected, 0);
    // Without this the "iam" of the first conversation would already satisfy the wait below.
    c.farm.clearReceived();
    c.farm.hangUp();
    EXPECT_TRUE(eventually([&] { return c.farm.conversations() == 2 && c.farm.hasReceived("iam"); }));
    EXPECT_TRUE(eventually([&] { return reconnected == 1; }));
    EXPECT_TRUE(c.env.logs.contains("Socket was closed"));
}

TEST(TractorDialogue, PushesReachTheirSignals) {
    Connected c(false);
    std::mutex m;
    std::vector<std::string> seen;
    // The slots below have no context object, so they run directly in the thread that emits the
    // signal. The lock keeps `seen` consistent with the reads made from the test's thread.
    const auto note = [&](std::string s) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(std::move(s));
    };
    Tractor *t = c.tractor.get();
    QObject::connect(t, &Tractor::on_should_quit, [&] { note("quit"); });
    QObject::connect(t, &Tractor::on_clear_guids, [&] { note("clear_guids"); });
    QObject::connect(t, &Tractor::on_received_notifications,
                     [&](const nlohmann::ordered_json &n) { note("note " + n.dump()); });
    QObject::connect(t, &Tractor::on_should_restart,
                     [&](bool now, double v) { note(fmt::format("restart {} {}", now, v)); });
    // Decides the outcome of the two versioned restarts below: 4.12 is installed and is passed on,
    // 4.13 is not and is answered with "subversion_error".
    c.env.installed = {4.12};
    c.startAndWait();
    c.farm.send({"note", R"([{"id":1}])"});
    c.farm.send({"exit"});
    c.farm.send({"clear_guids"});
    // The forms of "restart" map to the signal's two arguments: "now" gives (true, 0), the bare
    // word gives (false, 0), and the JSON form gives its own values, here (true, 4.12). Version 0
    // means that none was named.
    c.farm.send({"restart", "now"});
    c.farm.send({"restart"});
    c.farm.send({"restart", R"({"now": true, "version_number": 4.12})"});
    c.farm.send({"restart", R"({"now": true, "version_number": 4.13})"});
    c.farm.send({"hold", "job1", "job2"});
    c.farm.send({"information", R"({"outputfolders": {"job1": "/out/one"}, "other": 1})"});
    // The one word here that must be reported as unknown. It follows the pushes under test, so its
    // log line also serves as a sign that they have been handled.
    c.farm.send({"frobnicate", "x"});
    // A reply whose identifier belongs to no waiting request. It must be dropped without ending
    // the conversation.
    c.farm.send({"command_header", "999999", "ok"});
    c.farm.send({"hi"});
    EXPECT_TRUE(eventually([&] { return c.env.logs.contains("Unknown command: frobnicate"); }));
    EXPECT_TRUE(eventually([&] { return c.farm.hasReceived("subversion_error"); }));
    {
        std::lock_guard<std::mutex> lock(m);
        // The order is checked as well as the content. The refused restart to 4.13 must leave no
        // entry, since it is answered to the farm instead of being signalled.
        EXPECT_THAT(seen, ElementsAre(R"(note [{"id":1}])", "quit", "clear_guids", "restart true 0", "restart false 0",
                                      "restart true 4.12"));
    }
    EXPECT_THAT(c.tractor->heldjobs(), ElementsAre("job1", "job2"));
    EXPECT_EQ(c.tractor->outputfolder()->at("job1"), "/out/one");
    for (const auto &r : c.farm.received())
        if (r[0] == "subversion_error") {
            EXPECT_EQ(nlohmann::json::parse(r.at(1))["desc"],
                      "Agent told to run subversion 4.13 but it is not installed. Installed versions: 4.120000");
        }
    EXPECT_EQ(c.env.logs.count("Unknown command"), 1u);  // hi and the stray reply are not unknown
    EXPECT_EQ(c.farm.conversations(), 1);

    // Each "hold" replaces the whole list rather than adding to it, so one without names releases
    // job1 and job2.
    c.farm.send({"hold"});
    EXPECT_TRUE(eventually([&] { return c.tractor->heldjobs().empty(); }));
}

TEST(TractorDialogue, ResetForgetsThePortAndReconnects) {
    Connected c;
    c.tractor->reset_because_farm_addresses_changed();
    EXPECT_TRUE(eventually([&] { return c.farm.conversations() == 2; }));
    EXPECT_TRUE(c.env.logs.contains("tractor told to reset due to a change in the available farm circuits or ports"));
    // One choice for the first conversation and one after the reset: the port is chosen afresh,
    // not carried over.
    EXPECT_EQ(c.env.logs.count("Chose port"), 2u);
}

// The tractor's own commands and timers never travel as words: a farm that
// sends one of their names is ignored, and the conversation goes on.
TEST(TractorDialogue, FarmWordsNamingInternalCommandsAreIgnored) {
    Connected c;
    // These are names the tractor uses between its own parts. Taken at face value, some would have
    // visible effects: a reset would start a second conversation, and a "frameerror" would turn
    // receiving off.
    const std::vector<Message> forged = {
        {"send_command"},
        {"register_unregistered_jobs"},
        {"just_redirected_job"},
        {"reset_because_farm_addresses_changed"},
        {"test_sending"},
        {"test_sending_timeout"},
        {"shrink_buffers"},
        {"test_enable_receiving"},
        {"ReceiveInIncomingFolder", "frameerror", "forged"},
        {"ReceiveInIncomingFolder", "timeout"},
        {"SendFromOutgoingFolder", "write_timeout"},
        {"SendFromOutgoingFolder", "status_timeout", "x"},
    };
    for (const auto &m : forged) c.farm.send(m);
    // An ordinary push sent last. Once its folder shows up, the words sent before it have been
    // handled and the checks below can be made.
    c.farm.send({"information", R"({"outputfolders":{"job9":"/tmp/out9"}})"});
    EXPECT_TRUE(eventually([&] {
        const auto folders = c.tractor->outputfolder();
        // The folder map is handed out through a pointer, which is tested before it is used.
        return folders && folders->count("job9");
    }));
    for (const auto &m : forged) {
        SCOPED_TRACE(m[0].str());
        EXPECT_TRUE(c.env.logs.contains("Unknown command: " + m[0].str()));
    }
    // None of the words may have acted: no reset or reconnect, receiving still on, and no stored
    // frame error.
    EXPECT_EQ(c.farm.conversations(), 1);
    EXPECT_TRUE(c.env.online);
    EXPECT_TRUE(c.tractor->receiving());
    EXPECT_TRUE(c.tractor->frame_error().empty());
}

TEST(TractorDialogue, RegistersWaitingJobsAndCancelsTheOpenUpload) {
    Connected c(false);
    {
        JobQueue q(c.env.dir.str());
        Job job = Job::from_map({{"jobname", "job5"}, {"renderapp", "Blender 3.6"}});
        q.add_job(job, {});
        Job other = Job::from_map(
            {{"jobname", "job6"}, {"jobfolder", c.env.dir.str() + "/folder6"}, {"deletesourceafterupload", true}});
        QDir().mkpath(QString::fromStdString(c.env.dir.str() + "/folder6"));
        q.add_job(other, {});
        q.mark_job_as_registered("job6");
        q.close();
    }
    c.startAndWait();
    EXPECT_TRUE(eventually([&] { return c.farm.hasReceived("joblist6"); }));
    for (const auto &r : c.farm.received()) {
        if (r[0] == "registering") {
            EXPECT_EQ(nlohmann::json::parse(r.at(1))["jobname"], "job5");
        }
        if (r[0] == "joblist6") {
            EXPECT_EQ(r.at(1), R"({"includeFinishedWithinSeconds":86400})");
        }
    }
    EXPECT_EQ(c.farm.countReceived("registering"), 1u);
    // job6 was registered already, so it is the open upload; job5 waits for it.
    EXPECT_TRUE(eventually([&] { return c.env.logs.contains("job6 Beginning upload"); }));
    c.farm.send({"registered", "job5"});
    c.farm.send({"cancel", "job6"});
    EXPECT_TRUE(eventually([&] { return c.env.logs.contains("job6 cancelled (was uploading)"); }));
    EXPECT_TRUE(eventually([&] { return c.farm.hasReceived("corralclose"); }));
    // Its references go only once the farm has let go of the upload.
    EXPECT_TRUE(QDir(QString::fromStdString(c.env.dir.str() + "/folder6")).exists());
    EXPECT_FALSE(c.env.logs.contains("job5 Beginning upload"));
    c.farm.send({"corralidle"});
    EXPECT_TRUE(eventually([&] { return c.env.logs.contains("Successfully deleted job folder"); }));
    EXPECT_TRUE(eventually([&] { return c.env.logs.contains("job5 Beginning upload"); }));
    EXPECT_FALSE(QDir(QString::fromStdString(c.env.dir.str() + "/folder6")).exists());
    JobQueue q(c.env.dir.str());
    const auto left = q.jobs(true, true);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].generic_job["jobname"], "job5");
}

// "corralidle" while the upload is neither held nor cancelled ends the
// conversation; the job stays queued and uploads again in the next one.
TEST(TractorDialogue, UnexpectedCorralIdleEndsTheConversationAndTheJobStaysQueued) {
    Connected c(false);
    {
        JobQueue q(c.env.dir.str());
        q.add_job(Job::from_map({{"jobname", "job8"}, {"jobfolder", c.env.dir.str() + "/folder8"}}), {});
        q.mark_job_as_registered("job8");
        q.close();
    }
    c.startAndWait();
    ASSERT_TRUE(eventually([&] { return c.env.logs.contains("job8 Beginning upload"); }));
    c.farm.send({"corraljobreceived", "job3"});
    EXPECT_TRUE(eventually(
        [&] { return c.env.logs.contains("tractor told job3 upload completed but that upload was not open"); }));
    c.farm.send({"corralidle"});
    EXPECT_TRUE(eventually([&] {
        return c.env.logs.contains(
            "tractor told to start a new upload but there is existing one, it is not cancelled, and it is not held");
    }));
    EXPECT_TRUE(eventually([&] { return c.farm.countReceived("iam") >= 2; }, 30));
    EXPECT_TRUE(eventually(
        [&] {
            return c.env.logs.text().find("job8 Beginning upload") != c.env.logs.text().rfind("job8 Beginning upload");
        },
        30));
    EXPECT_EQ(JobQueue(c.env.dir.str()).jobs(true, false).size(), 1u);
}

// ---- requests ---------------------------------------------------------------------

TEST(TractorRequests, RepliesAreReadAsEachRequestSays) {
    Connected c;
    // Each reply begins with its own status word, and what counts as success depends on the
    // request: "ok", "jobbudgetok", "yes", or the name of a data reply such as
    // "checkaccountsdata".
    c.answers = [](const std::vector<std::string> &cmd) -> std::optional<std::vector<std::string>> {
        if (cmd[0] == "jobnumbers") return std::vector<std::string>{"ok", "101", "102", "103"};
        if (cmd[0] == "jobhold") return std::vector<std::string>{"nak", "job2"};
        if (cmd[0] == "jobunhold") return std::vector<std::string>{"ok"};
        if (cmd[0] == "jobcancel") return std::vector<std::string>{"ok"};
        if (cmd[0] == "jobfaster") return std::vector<std::string>{"nope"};
        // cmd[3] is the request's last argument, the flag, which travels as "1" when true. That
        // makes the first budget change below too late and lets the second through.
        if (cmd[0] == "jobbudget") return std::vector<std::string>{cmd[3] == "1" ? "jobbudgettoolate" : "jobbudgetok"};
        if (cmd[0] == "oktoquit") return std::vector<std::string>{cmd[1] == R"({"for_sleep":true})" ? "no" : "yes"};
        if (cmd[0] == "information2" && cmd[1] == "checkaccount")
            return std::vector<std::string>{"information", R"({"checkaccount":"Suspended"})"};
        if (cmd[0] == "checkaccounts")
            return std::vector<std::string>{"checkaccountsdata", R"({"a":"Active","b":"Weird"})"};
        return std::nullopt;
    };
    Tractor &t = *c.tractor;
    // The farm sends bare numbers and the request turns them into job names, so "101" is read as
    // "job101".
    EXPECT_THAT(t.send_and_wait(request::JobNumbers{3}).value(), ElementsAre("job101", "job102", "job103"));
    // A "nak" to a hold is still an answer: the result carries a value that lists the jobs which
    // failed. A power change is different, since there an unexpected word such as "nope" makes the
    // whole request Refused.
    EXPECT_THAT(t.send_and_wait(request::HoldJobs{{"job1", "job2"}, true})->failed, ElementsAre("job2"));
    EXPECT_TRUE(t.send_and_wait(request::HoldJobs{{"job1"}, false})->failed.empty());
    EXPECT_TRUE(t.send_and_wait(request::CancelJobs{{"job1"}}).ok());
    const auto power = t.send_and_wait(request::ChangePower{{"job1"}, 2.5});
    ASSERT_FALSE(power.ok());
    EXPECT_EQ(power.error().kind, FarmError::Kind::Refused);
    const auto late = t.send_and_wait(request::ChangeBudget{"job1", "12.50", true});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().why, BudgetTooLate);
    EXPECT_TRUE(t.send_and_wait(request::ChangeBudget{"job1", "12.50", false}).ok());
    EXPECT_FALSE(t.send_and_wait(request::OkayToQuit{true}).value());
    EXPECT_TRUE(t.send_and_wait(request::OkayToQuit{false}).value());
    EXPECT_EQ(t.send_and_wait(request::AccountStatus{}).value(), "Suspended");
    const auto statuses = t.send_and_wait(request::AccountsStatuses{{"a", "b"}}).value();
    // A status word the tractor knows becomes the enum value. An unfamiliar one is kept as its
    // text, so a new word from the farm is not lost.
    EXPECT_EQ(statuses.at("a"), AccountStatusValue(AccountStatus::Active));
    EXPECT_EQ(statuses.at("b"), AccountStatusValue(std::string("Weird")));
    // Makes sure the loop found the command at all. Without the flag the check inside would pass
    // silently if nothing had been sent.
    bool sawPower = false;
    for (const auto &r : c.farm.received())
        if (r[0] == "command_header" && r.at(2) == "jobfaster") {
            EXPECT_THAT(r, ElementsAre("command_header", ::testing::_, "jobfaster", "job1", "2.5"));
            sawPower = true;
        }
    EXPECT_TRUE(sawPower);
}

TEST(TractorRequests, NoReplyGivesTheNoReplyValueAfterTheLocalTimeout) {
    Connected c;
    c.env.timeoutOverride = 0.3;  // replaces the fixed 10 s as well
    c.answers = [](const std::vector<std::string> &) { return std::nullopt; };
    Tractor &t = *c.tractor;
    // A generic lambda, because each request has a result type of its own and they share only ok()
    // and error().
    const auto noAnswer = [](const auto &r) { return !r.ok() && r.error().kind == FarmError::Kind::NoAnswer; };
    EXPECT_TRUE(noAnswer(t.send_and_wait(request::AccountStatus{})));
    // Silence is an error of its own kind. It must not look like a "nak" that names both jobs as
    // failed.
    EXPECT_TRUE(noAnswer(t.send_and_wait(request::HoldJobs{{"job1", "job2"}, true})));
    EXPECT_TRUE(noAnswer(t.send_and_wait(request::JobNumbers{2})));
    EXPECT_TRUE(noAnswer(t.send_and_wait(request::ChangeBudget{"job1", "1", false})));
    EXPECT_TRUE(noAnswer(t.send_and_wait(t.job_list_request())));
    EXPECT_TRUE(noAnswer(t.send_and_wait(request::OkayToQuit{false})));
    // Each failure is logged once, with the request's keyword and why.
    EXPECT_EQ(c.env.logs.count("Farm request \"joblist6\" failed (no answer): no answer within 0.3 s"), 1u);
}

TEST(TractorRequests, AReplyAfterItsRequesterGaveUpIsDropped) {
    Connected c;
    c.env.timeoutOverride = 0.3;
    std::atomic<bool> hold{true};
    std::vector<std::string> lateId;
    std::mutex m;
    c.answers = [&](const std::vector<std::string> &cmd) -> std::optional<std::vector<std::string>> {
        // Keeps the first cancel unanswered until the requester has given up after 0.3 s. The
        // second is sent with `hold` cleared and gets its "ok".
        if (cmd[0] == "jobcancel" && hold) return std::nullopt;
        return std::vector<std::string>{"ok"};
    };
    EXPECT_FALSE(c.tractor->send_and_wait(request::CancelJobs{{"job1"}}).ok());
    // Takes the identifier from the farm's record of what it received, so the late reply is
    // exactly the one the first request had been waiting for.
    std::string id;
    for (const auto &r : c.farm.received())
        if (r[0] == "command_header") id = r[1];
    c.farm.send({"command_header", id, "ok"});  // too late
    hold = false;
    // Shows that requests still work after the stray reply, which must be neither reported as
    // unknown nor allowed to end the conversation.
    EXPECT_TRUE(c.tractor->send_and_wait(request::CancelJobs{{"job2"}}).ok());
    EXPECT_FALSE(c.env.logs.contains("Unknown command"));
    EXPECT_EQ(c.farm.conversations(), 1);
}

TEST(TractorRequests, AwaitedCommandsAreResentWithTheirIdentifierAfterAReconnect) {
    Connected c;
    // Long enough for the request to outlive the reconnect. With a short timeout it would fail
    // before the command could be sent again.
    c.env.timeoutOverride = 30;
    std::atomic<int> seen{0};
    c.answers = [&](const std::vector<std::string> &cmd) -> std::optional<std::vector<std::string>> {
        if (cmd[0] != "jobnumbers") return std::nullopt;
        if (++seen == 1) return std::nullopt;  // lost with the first conversation
        return std::vector<std::string>{"ok", "7"};
    };
    std::vector<std::string> result;
    // The call blocks until the answer comes, so it needs its own thread while the test cuts the
    // link.
    std::thread requester([&] { result = c.tractor->get_job_numbers(1); });  // the pipeline's blocking form
    // The link is cut only after the farm has seen the command, so the first sending is really
    // lost with its conversation.
    EXPECT_TRUE(eventually([&] { return seen == 1; }));
    c.farm.hangUp();
    requester.join();
    EXPECT_THAT(result, ElementsAre("job7"));
    std::vector<std::string> ids;
    for (const auto &r : c.farm.received())
        if (r[0] == "command_header" && r.at(2) == "jobnumbers") ids.push_back(r[1]);
    ASSERT_EQ(ids.size(), 2u);
    // Two sendings with one identifier: the answer to the second still finds the requester that
    // made the first.
    EXPECT_EQ(ids[0], ids[1]);
}

TEST(TractorRequests, OfflineModeStartsNoThreadAndRequestsReturnAtOnce) {
    TractorEnv env;
    env.runOffline = true;
    // A request that waited for its timeout would hold this test up for 30 s. Offline, each has to
    // fail straight away, and join() has to return although no thread was started.
    env.timeoutOverride = 30;
    Tractor t(env.setup());
    t.start();
    EXPECT_FALSE(t.is_running());
    EXPECT_FALSE(t.send_and_wait(t.job_list_request()).ok());
    EXPECT_FALSE(t.send_and_wait(request::HoldJobs{{"job1"}, true}).ok());
    EXPECT_FALSE(t.send_and_wait(request::AccountStatus{}).ok());
    t.join();
}

TEST(TractorRequests, WaitingForAReplyRefusesTheTractorThread) {
    Connected c;
    std::atomic<bool> refused{false};
    // Without a context object the slot runs on the tractor thread. Waiting there would block the
    // very thread that has to handle the reply, so send_and_wait throws a logic_error instead.
    QObject::connect(c.tractor.get(), &Tractor::on_clear_guids, [&] {
        try {
            c.tractor->send_and_wait(request::AccountStatus{});
        } catch (const std::logic_error &) {
            refused = true;
        }
    });
    c.farm.send({"clear_guids"});
    EXPECT_TRUE(eventually([&] { return refused.load(); }));
}

// Every request completes once, on the context's thread, and not at all once
// the context is gone: answered, refused, unreadable or unanswered.
TEST(TractorRequests, EachRequestCompletesOnceOnItsContextsThread) {
    Connected c;
    c.env.timeoutOverride = 0.5;
    c.answers = [](const std::vector<std::string> &cmd) -> std::optional<std::vector<std::string>> {
        if (cmd[0] == "jobcancel") return std::vector<std::string>{cmd[1] == "job1" ? "ok" : "nak"};
        if (cmd[0] == "executionlogs") return std::vector<std::string>{"executionlogsresult", "not json"};
        return std::nullopt;
    };
    struct Case {
        std::string job;
        bool keepContext;
        std::optional<FarmError::Kind> expected;  // absent: answered
    };
    const Case cases[] = {
        {"job1", true, std::nullopt},
        {"job2", true, FarmError::Kind::Refused},
        {"", true, FarmError::Kind::Unreadable},     // slice logs of a reply that is not JSON
        {"quiet", true, FarmError::Kind::NoAnswer},  // power change: never answered
        {"job1", false, std::nullopt},               // the context goes first
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.job + (k.keepContext ? "" : " (context gone)"));
        auto context = std::make_unique<QObject>();
        int calls = 0;
        bool onMain = false;
        std::optional<FarmError::Kind> got;
        auto done = [&](const auto &r) {
            ++calls;
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            if (!r.ok()) got = r.error().kind;
        };
        if (k.job.empty())
            c.tractor->send(request::SliceLogs{"job1"}, context.get(), done);
        else if (k.job == "quiet")
            c.tractor->send(request::ChangePower{{"job1"}, 2}, context.get(), done);
        else
            c.tractor->send(request::CancelJobs{{k.job}}, context.get(), done);
        if (!k.keepContext) context.reset();
        const double until = monotonic() + 3;
        while (monotonic() < until && calls == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Nothing more comes later.
        const double settle = monotonic() + 0.7;
        while (monotonic() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(calls, k.keepContext ? 1 : 0);
        if (!k.keepContext) continue;
        EXPECT_TRUE(onMain);
        EXPECT_EQ(got, k.expected);
    }
}

TEST(TractorRequests, AnswersReachTheSettingsRefresh) {
    Connected c;
    c.answers = [](const std::vector<std::string> &cmd) -> std::optional<std::vector<std::string>> {
        if (cmd[0] == "parameters")
            return std::vector<std::string>{"parametersresult", R"({"TractorPingInterval": 99})"};
        return std::nullopt;
    };
    AgentState globals;
    UpdateFarmSettings refresh(farmSettings(), &globals);
    connect_tractor_and_farm_settings(*c.tractor, refresh);
    c.env.timeoutOverride = 0.5;  // the old-style request goes unanswered
    refresh.init();
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return farmSettings().getDouble("TractorPingInterval") == 99;
    }));
    refresh.disable();
}

// ---- receiving off and on, and traffic -------------------------------------------

TEST(TractorReceiving, AFrameErrorTurnsReceivingOffUntilTheFoldersPassTheTest) {
    Connected c(false);
    farmSettings().set("TractorReceiveCheckInterval", 0.3);
    farmSettings().set("TractorReceiveCheckFileChunkCount", 10);
    c.startAndWait();
    const std::string outFolder = c.env.dir.str() + "/not-yet";  // cannot be written until it exists
    c.farm.send({"information", nlohmann::json{{"outputfolders", {{"job1", outFolder}}}}.dump()});
    EXPECT_TRUE(eventually([&] { return !c.tractor->outputfolder()->empty(); }));
    c.farm.clearReceived();
    c.tractor->send_to_thread_and_wake_it(
        inbox::PartNotice{Message{"ReceiveInIncomingFolder", "frameerror", "disk full"}});
    EXPECT_TRUE(eventually([&] { return c.farm.hasReceived("error"); }));
    EXPECT_FALSE(c.tractor->receiving());
    const auto r = c.farm.received();
    EXPECT_THAT(r.at(0), ElementsAre("iam", "abc123-workstation", "False", "PC 4.11", ::testing::_));
    EXPECT_THAT(r.at(1), ElementsAre("error", "FarmTalk error: disk full"));
    // The missing output folder fails the test; once it exists, the test passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // two checks at 0.3 s fail meanwhile
    EXPECT_FALSE(c.tractor->receiving());
    EXPECT_EQ(c.farm.conversations(), 2);
    QDir().mkpath(QString::fromStdString(outFolder));
    EXPECT_TRUE(eventually([&] { return c.farm.conversations() == 3; }));
    EXPECT_TRUE(c.env.logs.contains("It looks like receiving can be re-enabled, disconnecting to try it again"));
    EXPECT_TRUE(eventually([&] { return c.tractor->frame_error().empty(); }));
    EXPECT_TRUE(c.tractor->receiving());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(outFolder + "/.tmp")));
}

TEST(TractorReceiving, ARedirectWhileNotReceivingReconnectsReceiving) {
    Connected c;
    c.answers = [](const std::vector<std::string> &cmd) -> std::optional<std::vector<std::string>> {
        return std::vector<std::string>{"ok"};
    };
    EXPECT_TRUE(c.tractor->send_and_wait(request::RedirectJob{"job1", "/new/out"}).ok());
    EXPECT_TRUE(eventually([&] { return c.farm.countReceived("information2") >= 2; }));
    EXPECT_EQ(c.farm.conversations(), 1);
    c.tractor->send_to_thread_and_wake_it(inbox::PartNotice{Message{"ReceiveInIncomingFolder", "frameerror", "x"}});
    EXPECT_TRUE(eventually([&] { return c.farm.conversations() == 2 && c.farm.hasReceived("error"); }));
    EXPECT_TRUE(c.tractor->send_and_wait(request::RedirectJob{"job1", "/new/out"}).ok());
    EXPECT_TRUE(eventually([&] { return c.farm.conversations() == 3; }));
    EXPECT_TRUE(c.env.logs.contains(
        "User just redirected a job's output, so I am disconnecting tractor to try receiving again"));
    EXPECT_TRUE(c.tractor->receiving());
}

namespace {
// A traffic part that is busy while `active` is set and claims "mine".
struct BusyPart : farmtalk::TrafficPart {
    // The tractor owns the part, so the test watches it through counters of its own. They are
    // atomic because they are shared between the tractor's thread and the test's.
    std::atomic<bool> *active;
    std::atomic<int> *claimed;
    std::atomic<int> *closed;
    // Returning true claims the message and keeps it from the tractor's own handling, which would
    // report "mine" as an unknown command.
    bool process(const farmtalk::FarmMessage &m) override {
        if (!m.empty() && m[0] == "mine") {
            ++*claimed;
            return true;
        }
        return false;
    }
    std::vector<farmtalk::FarmMessage> generate_outgoing_messages() override { return {}; }
    bool is_active() const override { return *active; }
    void close() override { ++*closed; }
};
}  // namespace

TEST(TractorTraffic, ActiveTrafficAddsConnectionsUpToTheLimit) {
    Connected c(false);
    farmSettings().set("TractorConnectionGoalModifier", 20.0);
    farmSettings().set("TractorConnectionLimit", 3);
    std::atomic<bool> active{false};
    std::atomic<int> claimed{0}, closed{0};
    TractorSetup s = c.env.setup();
    s.makeTrafficParts = [&] {
        std::vector<std::unique_ptr<farmtalk::TrafficPart>> parts;
        auto p = std::make_unique<BusyPart>();
        p->active = &active;
        p->claimed = &claimed;
        p->closed = &closed;
        parts.push_back(std::move(p));
        return parts;
    };
    c.tractor = std::make_unique<Tractor>(s);
    c.startAndWait();
    c.farm.send({"mine"});
    EXPECT_TRUE(eventually([&] { return claimed == 1; }));
    active = false;
    EXPECT_FALSE(c.env.logs.contains("Unknown command"));
    EXPECT_EQ(c.farm.conversationConnections(), 1);
    active = true;
    // Each pass of busy traffic raises the goal; the farm keeps the link busy.
    EXPECT_TRUE(eventually([&] {
        c.farm.send({"mine"});
        return c.farm.conversationConnections() == 3;
    }));
    EXPECT_EQ(c.env.logs.count("Added connection to the farm via 127.0.0.1:"), 2u);
    active = false;
    for (int i = 0; i < 20; ++i) {
        c.farm.send({"mine"});
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // light traffic over time lets the goal sink
    }
    EXPECT_EQ(c.farm.conversationConnections(), 3);  // none is closed when the goal sinks
    EXPECT_EQ(c.farm.conversations(), 1);
    c.tractor->start_stopping();
    c.tractor->join();
    EXPECT_EQ(closed, 1);
}
