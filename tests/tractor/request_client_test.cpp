// The request client alone, without a tractor thread: a request completes
// exactly once whichever of its reply, its deadline and the tractor's end
// comes first, and what waits is sent again in a new conversation.
#include "tractor/RequestClient.h"
#include "tractor_testfarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace vantorell;
using tractortest::eventually;
using tractortest::texts;

namespace {

struct Client {
    Inbox inbox;
    bool canSend = true;
    std::optional<double> timeoutOverride;
    RequestClient client{
        inbox, {[this] { return canSend; }, [](const char *) { return 30.0; }, [this] { return timeoutOverride; }}};

    // What one request's completion saw, and how often it ran.
    struct Outcome {
        std::mutex mutex;
        std::vector<FarmResult<Message>> results;
        size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return results.size();
        }
    };

    std::shared_ptr<Outcome> send(Message fields, double fixedTimeout = 30) {
        auto outcome = std::make_shared<Outcome>();
        RawRequest r{std::move(fields), nullptr, fixedTimeout};
        client.send(std::move(r), [outcome](FarmResult<Message> result) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->results.push_back(std::move(result));
        });
        return outcome;
    }
    // Takes the next request from the inbox and puts it on the wire.
    std::vector<std::string> carryNext() {
        auto m = inbox.pop();
        if (!m || !std::holds_alternative<inbox::SendCommand>(*m)) return {};
        auto wire = client.carry(std::get<inbox::SendCommand>(*m).command);
        return wire ? texts(*wire) : std::vector<std::string>{};
    }
};

std::string why(const FarmResult<Message> &r) { return r.ok() ? std::string("ok") : r.error().why; }

}  // namespace

TEST(RequestClient, ARequestCompletesOnceWhicheverEndComesFirst) {
    struct Case {
        const char *name;
        double timeout;
        std::function<void(Client &)> first;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the reply", 30, [](Client &c) { EXPECT_TRUE(c.client.answer("1", {"ok"})); }, "ok"},
        {"the tractor's end", 30, [](Client &c) { c.client.completeLeft(); }, "the agent is stopping"},
        {"the deadline", 0, [](Client &) {}, "no answer within 0 s"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        auto outcome = c.send({"jobstatus", "job1"}, k.timeout);
        const auto wire = c.carryNext();
        // With no time at all the deadline may come before the wire.
        if (k.timeout > 0) {
            EXPECT_EQ(wire, (std::vector<std::string>{"command_header", "1", "jobstatus", "job1"}));
        }
        k.first(c);
        ASSERT_TRUE(eventually([&] { return outcome->count() == 1; }));
        // The others that come later find nothing to complete.
        EXPECT_FALSE(c.client.answer("1", {"late"}));
        c.client.completeLeft();
        c.client.stop();
        ASSERT_EQ(outcome->count(), 1u);
        EXPECT_EQ(why(outcome->results[0]), k.expected);
    }
}

TEST(RequestClient, ANewConversationSendsWhatStillWaitsUnderItsOwnId) {
    Client c;
    auto answered = c.send({"jobstatus", "job1"});
    auto waiting = c.send({"joblogs", "job2"});
    auto timedOut = c.send({"farmload"}, 0);
    c.carryNext();
    c.carryNext();
    c.carryNext();
    ASSERT_TRUE(eventually([&] { return timedOut->count() == 1; }));
    c.client.answer("1", {"ok"});
    const auto again = c.client.resend();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(texts(again[0]), (std::vector<std::string>{"command_header", "2", "joblogs", "job2"}));
    c.client.dropCompleted();
    EXPECT_FALSE(c.client.idle());
    c.client.answer("2", {"ok"});
    c.client.dropCompleted();
    EXPECT_TRUE(c.client.idle());
    EXPECT_EQ(waiting->count(), 1u);
}

TEST(RequestClient, AtTheEndWhatStillWaitsInTheInboxIsCompletedAndTheRestKept) {
    Client c;
    c.inbox.post(inbox::RegisterUnregisteredJobs{});
    auto queued = c.send({"jobstatus", "job1"});
    c.inbox.post(inbox::JustRedirectedJob{});
    c.client.completeLeft();
    ASSERT_EQ(queued->count(), 1u);
    EXPECT_EQ(why(queued->results[0]), "the agent is stopping");
    auto first = c.inbox.pop();
    auto second = c.inbox.pop();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<inbox::RegisterUnregisteredJobs>(*first));
    EXPECT_TRUE(std::holds_alternative<inbox::JustRedirectedJob>(*second));
    EXPECT_TRUE(c.inbox.empty());
}

TEST(RequestClient, OfflineARequestIsAnsweredAtOnceAndNeverQueued) {
    Client c;
    c.canSend = false;
    auto outcome = c.send({"jobstatus", "job1"});
    ASSERT_EQ(outcome->count(), 1u);
    EXPECT_EQ(outcome->results[0].error().kind, FarmError::Kind::NoAnswer);
    EXPECT_EQ(why(outcome->results[0]), "the agent is not connected to the farm");
    EXPECT_TRUE(c.inbox.empty());
}

TEST(RequestClient, TheLocalTimeOutReplacesEveryOtherUnlessItIsZero) {
    struct Case {
        const char *setting;
        double fixed;
        std::optional<double> timeoutOverride;
        double expected;
    };
    const std::vector<Case> cases{
        {"TractorCommandTimeout", 10, std::nullopt, 30},
        {"TractorCommandTimeout", 10, 5.0, 5},
        {"TractorCommandTimeout", 10, 0.0, 30},
        {nullptr, 10, std::nullopt, 10},
        {nullptr, 10, 3.0, 3},
        {nullptr, 10, 0.0, 10},
    };
    for (const auto &k : cases) {
        Client c;
        c.timeoutOverride = k.timeoutOverride;
        EXPECT_EQ(c.client.timeoutFor(RawRequest{{"x"}, k.setting, k.fixed}), k.expected)
            << (k.setting ? k.setting : "fixed") << " " << k.fixed;
    }
}

TEST(RequestClient, OnlyARedirectThatWentThroughAsksForTheOutputFoldersAgain) {
    struct Case {
        Message reply;
        bool posts;
    };
    const std::vector<Case> cases{{{"ok"}, true}, {{"error", "no such job"}, false}};
    for (const auto &k : cases) {
        Client c;
        auto outcome = c.send({"jobredirect2", "job1", "/out"});
        c.carryNext();
        c.client.answer("1", k.reply);
        ASSERT_EQ(outcome->count(), 1u);
        auto posted = c.inbox.pop();
        EXPECT_EQ(posted && std::holds_alternative<inbox::JustRedirectedJob>(*posted), k.posts)
            << texts(k.reply).front();
    }
}
