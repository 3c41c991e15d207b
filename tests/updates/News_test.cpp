// The news feed: articles filtered for the platform, the cache in
// "agentNews.json", and what counts as a change.
#include "FakeClock.h"
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "logcapture.h"
#include "download_testserver.h"
#include "testutil.h"
#include "updates/News.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

using namespace vantorell;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::HttpsServer;
using testutil::TestPki;

namespace {

// Tests the news feed in two layers: parse_news as a plain function from text to articles, then
// News with its cache file, timer and requests to a local server. In the second layer
// init_before_online loads the cache and init_after_online starts the checks. A readable answer
// rewrites the cache and may replace the list; an unreadable or absent one leaves both alone until
// the next check. Signals are counted with spies, log lines are matched as text, and server
// counters show how far a request got.
json article(const std::string &url, bool hideOnPC = false, bool hideOnMac = false) {
    return {{"text", "<b>" + url + "</b>"}, {"url", url}, {"hideOnPC", hideOnPC}, {"hideOnMac", hideOnMac}};
}

std::string document(std::initializer_list<json> articles) {
    // The extra key goes into every document built here, so each successful parse also shows that
    // unknown top-level keys are tolerated.
    return json{{"articles", json(articles)}, {"other", 1}}.dump();
}

// Keeps the order, so ElementsAre checks sequence as well as content.
std::vector<std::string> urls(const std::vector<NewsArticle> &articles) {
    std::vector<std::string> out;
    for (const auto &a : articles) out.push_back(a.url);
    return out;
}

TEST(NewsParsing, HiddenArticlesPerPlatform) {
    const std::string doc = document({article("both"), article("macOnly", true, false), article("pcOnly", false, true),
                                      article("nowhere", true, true)});
    // With true, hideOnMac decides and hideOnPC is ignored: "macOnly" stays although hideOnPC is
    // set, while "pcOnly" and "nowhere" drop out. With false the roles are swapped.
    EXPECT_THAT(urls(parse_news(doc, true)), ElementsAre("both", "macOnly"));
    EXPECT_THAT(urls(parse_news(doc, false)), ElementsAre("both", "pcOnly"));
    const auto a = parse_news(doc, true);
    EXPECT_EQ(a[0].text, "<b>both</b>");
}

TEST(NewsParsing, UnreadableDocumentsAreRefusedWhole) {
    json noHideOnMac = article("b");
    noHideOnMac.erase("hideOnMac");
    json textFlag = article("c");
    // A string in place of the boolean; it must be rejected, not converted.
    textFlag["hideOnPC"] = "false";
    const std::string bad[] = {
        "<html><body><h1>404 Not Found</h1></body></html>",
        "",
        "[]",
        R"({"articles": {}})",
        R"({"news": []})",
        document({article("a"), noHideOnMac}),
        document({article("a"), textFlag}),
        document({article("a"), json("not an object")}),
    };
    // In the last three documents a valid article comes before the faulty one, so returning the
    // readable part would be noticed.
    for (const std::string &text : bad) EXPECT_THROW(parse_news(text, true), NewsError) << text;
    // An empty list is a valid document, distinct from a missing or mistyped one.
    EXPECT_THAT(parse_news(R"({"articles": []})", true), IsEmpty());
}

class NewsTest : public ::testing::Test {
protected:
    // The settings must be in place before a test starts its News. The initial interval of 0 makes
    // the first check due at once, and the large repeat interval keeps a second one out of tests
    // that expect a single request.
    void SetUp() override {
        testutil::writeFile(dir.file("ca.pem"), TestPki::shared().caCertPem);
        Deployment d;
        d.caBundle = dir.file("ca.pem").toStdString();
        setDeployment(d);
        farmSettings.set("UpdateNewsUrl", server.url("/agentNews.json"));
        farmSettings.set("UpdateNewsInitialInterval", 0);
        farmSettings.set("UpdateNewsRepeatInterval", 3600000);
    }
    // The deployment outlives the fixture, and its bundle path points into a folder that is about
    // to be deleted.
    void TearDown() override { setDeployment(Deployment{}); }

    // Can be called again during a test to change what the next check receives.
    void serve(const std::string &body, int status = 200) {
        server.set("/agentNews.json", {status, body, "application/json"});
    }
    std::string cache() const { return testutil::readFile(dir.file("agentNews.json")); }

    // One check, answered.
    void checkOnce(News &news) {
        // The counter adds up over the life of the server, so only growth beyond this value marks
        // a new answer.
        const int before = server.served("/agentNews.json");
        news.init_after_online();
        // Both conditions are needed. Before the check starts nothing is pending either, and once
        // the server has answered, the response must still be delivered through the event loop
        // before the list and cache are updated.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.served("/agentNews.json") > before && !news.isRequestPending(); }, 20000));
    }

    // Declared first, so it is destroyed last and captures messages until the other members are
    // gone.
    testutil::LogCapture logs;
    testutil::TempDir dir;
    HttpsServer server;
    FarmSettings farmSettings;
};

TEST_F(NewsTest, CachedNewsAreShownAtStart) {
    testutil::writeFile(dir.file("agentNews.json"), document({article("a"), article("b")}));
    News news(farmSettings);
    // Attached before the cache is loaded, because the signal is raised inside init_before_online.
    QSignalSpy spy(&news, &News::onArticlesChanged);
    news.init_before_online(dir.str());
    EXPECT_THAT(urls(news.articles), ElementsAre("a", "b"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(logs.contains("Loaded cached news JSON"));
}

TEST_F(NewsTest, UnreadableOrMissingCacheLeavesNoArticles) {
    // The second text is valid JSON, but its article lacks required fields. The cast null stands
    // for having no file at all and gives the list one element type.
    for (const char *content :
         {"<html>oops</html>", "{\"articles\": [{\"text\": \"x\"}]}", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(content ? content : "missing");
        // A fresh capture and folder for each pass, so neither a message nor a file from an
        // earlier case can satisfy this one.
        testutil::LogCapture caseLog;
        testutil::TempDir folder;
        if (content) testutil::writeFile(folder.file("agentNews.json"), content);
        News news(farmSettings);
        QSignalSpy spy(&news, &News::onArticlesChanged);
        news.init_before_online(folder.str());
        EXPECT_THAT(news.articles, IsEmpty());
        EXPECT_EQ(spy.count(), 0);
        EXPECT_TRUE(caseLog.contains("Found no cached news JSON"));
    }
}

TEST_F(NewsTest, FreshNewsReplaceTheListAndTheCache) {
    const std::string doc = document({article("a"), article("hidden", false, true), article("b")});
    serve(doc);
    News news(farmSettings);
    news.init_before_online(dir.str());
    QSignalSpy spy(&news, &News::onArticlesChanged);
    checkOnce(news);
    // Three articles are served and "hidden" is filtered out, which is why the log line speaks of
    // a count of 2.
    EXPECT_THAT(urls(news.articles), ElementsAre("a", "b"));
    EXPECT_EQ(spy.count(), 1);
    // The cache holds the document as served, hidden article included; filtering is done when it
    // is read.
    EXPECT_EQ(cache(), doc);
    for (const char *line : {"Starting a news check", "Updated news: count 2, topmost url a", "News has changed"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_TRUE(news.timer().isActive());
    // After an answer the timer is set again with the repeat interval, no longer the initial 0.
    EXPECT_EQ(news.timer().interval(), 3600000);
}

TEST_F(NewsTest, SameCountAndFirstUrlKeepTheListButRefreshTheCache) {
    testutil::writeFile(dir.file("agentNews.json"), document({article("a"), article("b")}));
    News news(farmSettings);
    news.init_before_online(dir.str());
    // Only the number of articles and the first address are compared. Here both lists have two
    // entries and start with "a", so replacing "b" by "c" does not count as a change.
    const std::string fresh = document({article("a"), article("c")});
    serve(fresh);
    QSignalSpy spy(&news, &News::onArticlesChanged);
    checkOnce(news);
    EXPECT_THAT(urls(news.articles), ElementsAre("a", "b"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(logs.contains("News has changed"));
    EXPECT_EQ(cache(), fresh);  // the next start shows the new content
}

TEST_F(NewsTest, EmptyDocumentEmptiesTheList) {
    testutil::writeFile(dir.file("agentNews.json"), document({article("a")}));
    News news(farmSettings);
    news.init_before_online(dir.str());
    // Going from one article to none changes the count, so the list is replaced and the signal
    // raised; there is no first address to log.
    serve(R"({"articles": []})");
    QSignalSpy spy(&news, &News::onArticlesChanged);
    checkOnce(news);
    EXPECT_THAT(news.articles, IsEmpty());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(logs.contains("Updated news: count 0, topmost url"));
}

TEST_F(NewsTest, BadDocumentsKeepListAndCacheAndAreRetried) {
    json noHideOnMac = article("new");
    noHideOnMac.erase("hideOnMac");
    struct Case {
        const char *what;
        int status;
        std::string body;
    };
    // The three cases fail at different points: an error status with an HTML body, valid JSON with
    // one incomplete article after a good one, and text that is not JSON.
    const Case cases[] = {
        {"HTML error page", 404, "<html><body><h1>404 Not Found</h1></body></html>"},
        {"article without hideOnMac", 200, json{{"articles", json::array({article("new"), noHideOnMac})}}.dump()},
        {"not JSON at all", 200, "articles: a, b"},
    };
    const std::string previous = document({article("a")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture caseLog;
        testutil::writeFile(dir.file("agentNews.json"), previous);
        serve(c.body, c.status);
        // Counts arrivals, since the previous case may leave an answer unfinished. After that case
        // hits is 2, so served must reach 3 before this one goes on, which a late second answer
        // cannot cause.
        const int before = server.hits("/agentNews.json");
        // Shared with News, so the test alone decides when its timers fire, while network events
        // still run in real time.
        auto clock = std::make_shared<testsupport::FakeClock>();
        News news(farmSettings, clock);
        news.init_before_online(dir.str());
        QSignalSpy spy(&news, &News::onArticlesChanged);
        news.init_after_online();
        // The initial interval is 0, but nothing fires until the clock is moved, even by nothing.
        clock->advance(0);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.served("/agentNews.json") > before && !news.isRequestPending(); }, 20000));
        // The next check waits for the repeat interval, not a moment more.
        clock->advance(3600000 - 1);
        EXPECT_FALSE(news.isRequestPending());
        // Completes the interval: at 3599999 no request is pending, at 3600000 the next one
        // starts.
        clock->advance(1);
        EXPECT_TRUE(news.isRequestPending());
        // Two arrivals, the first check and its repeat. Waiting for the second keeps it from
        // slipping into the count of the next case.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.hits("/agentNews.json") == before + 2; }, 20000));
        // Drops the answer to the repeated request, so the checks below see the effect of the
        // first one alone.
        news.disable();
        EXPECT_TRUE(caseLog.contains("Failed to pull news from JSON. Waiting to check news again."));
        EXPECT_THAT(urls(news.articles), ElementsAre("a"));
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(cache(), previous);
    }
}

TEST_F(NewsTest, NoAnswerIsRetried) {
    // Nothing is expected to listen on this port, so no connection is made. The fixture's server
    // never sees the request, and checkOnce, which waits for its counter, cannot be used.
    farmSettings.set("UpdateNewsUrl", "https://127.0.0.1:1/agentNews.json");
    farmSettings.set("UpdateNewsRepeatInterval", 3600000);
    News news(farmSettings);
    news.init_before_online(dir.str());
    news.init_after_online();
    // The log line is the sign that the failure was handled; the timer is inspected only after it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logs.contains("Failed to pull news from JSON"); }, 20000));
    EXPECT_TRUE(news.timer().isActive());
    EXPECT_EQ(news.timer().interval(), 3600000);
}

TEST_F(NewsTest, AnAnswerLaterThanTheTimeOutMakesTheNewsUnavailableUntilTheNextCheckAnswers) {
    // The time-out is shorter than the delay of the slow answer, and the short repeat interval
    // lets the next check follow without a long wait.
    farmSettings.set("UpdateNewsTimeout", 0.3);
    farmSettings.set("UpdateNewsRepeatInterval", 50);
    server.set("/agentNews.json", {200, document({article("slow")}), "application/json", 2000});
    News news(farmSettings);
    news.init_before_online(dir.str());
    QSignalSpy availability(&news, &News::onAvailabilityChanged);
    EXPECT_FALSE(news.isUnavailable()) << "nothing has failed before the first check";
    news.init_after_online();
    ASSERT_TRUE(QTest::qWaitFor([&] { return news.isUnavailable(); }, 20000));
    // The signal marks the change to unavailable, so one failed check gives one signal.
    EXPECT_EQ(availability.count(), 1);
    EXPECT_THAT(news.articles, IsEmpty());
    EXPECT_TRUE(logs.contains("Failed to pull news from JSON. Waiting to check news again."));

    // Replaces the slow answer while checks continue; nothing has to be restarted for the news to
    // recover.
    serve(document({article("fresh")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !news.articles.empty(); }, 20000));
    // Ends the checks that would go on at the short interval. Stopping must neither empty the list
    // nor make the news unavailable again.
    news.disable();
    EXPECT_FALSE(news.isUnavailable());
    EXPECT_THAT(urls(news.articles), ElementsAre("fresh"));
    // Two is the minimum, one change to unavailable and one back. Further checks may run before
    // disable, so an exact count would depend on timing.
    EXPECT_GE(availability.count(), 2);
}

TEST_F(NewsTest, DisableDropsALateAnswer) {
    server.set("/agentNews.json", {200, document({article("late")}), "application/json", 200});
    News news(farmSettings);
    news.init_before_online(dir.str());
    QSignalSpy spy(&news, &News::onArticlesChanged);
    news.init_after_online();
    // The request has arrived but is not yet answered, so disable falls while it is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hits("/agentNews.json") == 1; }, 20000));
    news.disable();
    // Makes sure that an answer was really sent; otherwise an empty list would prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.served("/agentNews.json") == 1; }, 20000));
    QTest::qWait(100);  // time for a stray answer to arrive
    EXPECT_THAT(news.articles, IsEmpty());
    EXPECT_EQ(spy.count(), 0);
    // The dropped answer must not reach the cache either, or the next start would show it.
    EXPECT_FALSE(QFile::exists(dir.file("agentNews.json")));
    EXPECT_FALSE(news.timer().isActive());
}

TEST_F(NewsTest, StartingTwiceIsAFault) {
    News news(farmSettings);
    news.init_before_online(dir.str());
    farmSettings.set("UpdateNewsInitialInterval", 3600000);
    news.init_after_online();
    // The event loop does not run between the two calls, so the fault comes from the repeated
    // start itself, not from a request under way.
    EXPECT_THROW(news.init_after_online(), NewsError);
}

}  // namespace
