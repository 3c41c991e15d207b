// One HTTPS GET on a worker thread: certificates checked against the
// deployment's CA bundle, https only, answers delivered on the requesting
// thread, proxy and headers as configured.
#include "core/Deployment.h"
#include "core/IniSettings.h"
#include "download_testserver.h"
#include "testutil.h"
#include "updates/QRequests.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

using namespace vantorell;
using testutil::HttpsServer;
using testutil::TestPki;

namespace {

// Runs GetRequest against a local HTTPS server and checks what comes back for good, failing, slow
// and proxied requests. The fixture writes the test CA to a temporary folder and keeps settings
// that trust it; a test registers a canned reply with server.set and usually sends its request
// through fetchWith, which turns the one signal into a response or null. Tests about threads or
// lifetime build the request themselves. Server counters then tell whether a refused request got
// as far as HTTP. The last test leaves the fixture aside and works on the process-wide settings
// and deployment.
class GetRequestTest : public ::testing::Test {
protected:
    // The settings carry only the path of the bundle, so the file has to exist before a test sends
    // its first request.
    void SetUp() override {
        testutil::writeFile(dir.file("ca.pem"), TestPki::shared().caCertPem);
        trusting.caBundle = dir.file("ca.pem").toStdString();
    }

    // Runs a request and waits for its one answer.
    GetResponse fetch(const std::string &url, RequestOptions options = {}) { return fetchWith(url, options, trusting); }
    // Constructing the request is enough to start it. The spy can be attached afterwards because
    // the answer is delivered on this thread, through the event loop that wait() runs. A failed
    // request must still emit its signal, with a null response: silence for 20 seconds fails the
    // expectation here, even in tests that want null.
    GetResponse fetchWith(const std::string &url, RequestOptions options, ConnectionSettings settings) {
        GetRequest request(url, std::move(options), std::move(settings));
        QSignalSpy spy(&request, &GetRequest::onResponse);
        EXPECT_TRUE(spy.wait(20000)) << url;
        // Guards the at(0) below, which needs a recorded signal; a second answer would also turn
        // the result into null.
        if (spy.count() != 1) return nullptr;
        return spy.at(0).at(0).value<GetResponse>();
    }

    // Members are destroyed in reverse order, so the server is gone before the folder is removed.
    testutil::TempDir dir;
    HttpsServer server;
    ConnectionSettings trusting;
};

TEST_F(GetRequestTest, AnswersWithStatusAndBodyOnTheRequestingThread) {
    std::string body(300000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before repeating: index 0 gives
    // 0, 1 gives 7, 37 gives 259, which wraps to 3. Zero bytes and values above 127 are thus
    // included, so cutting at a terminator or converting as text would change the body.
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7);
    server.set("/blob.bin", {200, body});

    GetRequest request(server.url("/blob.bin"), {}, trusting);
    QThread *answeredOn = nullptr;
    GetResponse got;
    // Connected without a receiver object, so the lambda runs directly on whichever thread emits.
    // That makes currentThread() show where the signal was raised, not where Qt might have queued
    // it.
    QObject::connect(&request, &GetRequest::onResponse, [&](GetResponse r) {
        answeredOn = QThread::currentThread();
        got = r;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answeredOn != nullptr; }, 20000));
    EXPECT_EQ(answeredOn, QCoreApplication::instance()->thread());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->ok());
    EXPECT_EQ(got->body, body);
}

TEST_F(GetRequestTest, ErrorStatusIsAnAnswerNotAFailure) {
    auto missing = fetch(server.url("/nothing-here"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->ok());
    // An unparsable body gives an empty result, not an exception, so callers test json() before
    // dereferencing it.
    EXPECT_FALSE(missing->json());

    server.set("/broken", {500, "oops"});
    auto broken = fetch(server.url("/broken"));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    EXPECT_FALSE(broken->ok());
}

TEST_F(GetRequestTest, JsonBody) {
    server.set("/doc.json", {200, R"({"a": [1, 2]})", "application/json"});
    auto r = fetch(server.url("/doc.json"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->json());
    EXPECT_EQ((*r->json())["a"][1], 2);
}

// Each attempt asks for the same path, so a single counter covers all the refusals.
TEST_F(GetRequestTest, CertificateIsAlwaysChecked) {
    server.set("/doc.json", {200, "{}"});
    // The system's authorities do not know the test CA.
    EXPECT_FALSE(fetchWith(server.url("/doc.json"), {}, ConnectionSettings{}));
    // Nor does another CA vouch for the server.
    testutil::writeFile(dir.file("other.pem"), TestPki::make("Some Other CA").caCertPem);
    // Starts from default settings, not from a copy of trusting, so the other CA is the only one
    // named.
    ConnectionSettings other;
    other.caBundle = dir.file("other.pem").toStdString();
    EXPECT_FALSE(fetchWith(server.url("/doc.json"), {}, other));
    // A bundle that cannot be read trusts nothing.
    ConnectionSettings missing;
    missing.caBundle = dir.file("missing.pem").toStdString();
    EXPECT_FALSE(fetchWith(server.url("/doc.json"), {}, missing));
    // Checked before the good fetch, which would raise the count. Zero means each refusal came
    // before the server answered an HTTP request.
    EXPECT_EQ(server.served("/doc.json"), 0);
    // The right bundle works.
    EXPECT_TRUE(fetch(server.url("/doc.json")));
}

TEST_F(GetRequestTest, OnlyHttpsAddresses) {
    // The first address carries the port of the running server, so its refusal cannot be put down
    // to a missing listener. Explicit std::string elements give the braced list a single type.
    for (const std::string &url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/x",
                                  std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x"),
                                  std::string("not an address")})
        EXPECT_FALSE(fetch(url)) << url;
}

TEST_F(GetRequestTest, HeadersAreSent) {
    server.set("/h", {200, "x"});
    RequestOptions options;
    options.headers = {{"User-Agent", "VantorellAgent"}, {"X-Extra", "1"}};
    ASSERT_TRUE(fetch(server.url("/h"), options));
    auto requests = server.requests();
    // Must be fatal, since the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    const auto &lines = requests[0].headerLines;
    // Compares whole header lines, so name, separator and value all have to match exactly.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "User-Agent: VantorellAgent"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Extra: 1"), lines.end());
}

TEST_F(GetRequestTest, TimeOutGivesNoAnswer) {
    server.set("/slow", {200, "late", "text/plain", 1000});
    RequestOptions options;
    options.timeout = 0.1;
    // The time-out itself must produce the null answer; fetchWith would report a request that
    // merely stayed silent.
    EXPECT_FALSE(fetch(server.url("/slow"), options));
}

TEST_F(GetRequestTest, DestroyedRequestDropsItsAnswer) {
    server.set("/slow", {200, "late", "text/plain", 200});
    // Lives outside the inner scope, so a stray callback would still have a valid counter to
    // raise.
    int answers = 0;
    {
        GetRequest request(server.url("/slow"), {}, trusting);
        QObject::connect(&request, &GetRequest::onResponse, [&] { ++answers; });
    }
    // The server must still see the request through after the object is gone. Once it has
    // answered, a count of zero means that delivery was dropped, not that nothing was sent.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.served("/slow") == 1; }, 20000));
    QTest::qWait(100);  // time for a stray answer to be delivered
    EXPECT_EQ(answers, 0);
}

TEST_F(GetRequestTest, GoesThroughSocksProxyWithNamesResolvedThere) {
    testutil::Socks5Proxy proxy;
    server.set("/doc.json", {200, "{}"});
    ConnectionSettings viaProxy = trusting;
    viaProxy.proxyAddress = "127.0.0.1";
    viaProxy.proxyPort = proxy.port();
    // Spelled with a host name so that the proxy has something to resolve; a lookup on this side
    // would make it record an address instead.
    const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/doc.json";
    auto r = fetchWith(byName, {}, viaProxy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(proxy.requestedHosts(), std::vector<std::string>{"localhost"});
}

TEST_F(GetRequestTest, ProxyLoginNeedsBothUserAndPassword) {
    testutil::Socks5Proxy proxy("artist", "s3cret");
    server.set("/doc.json", {200, "{}"});
    ConnectionSettings s = trusting;
    s.proxyAddress = "127.0.0.1";
    s.proxyPort = proxy.port();
    const std::string url = server.url("/doc.json");

    s.proxyUser = "artist";
    s.proxyPassword = "s3cret";
    EXPECT_TRUE(fetchWith(url, {}, s));

    s.proxyPassword = "wrong";
    EXPECT_FALSE(fetchWith(url, {}, s));

    // A user without a password is not offered at all.
    s.proxyPassword = "";
    EXPECT_FALSE(fetchWith(url, {}, s));
    // Totals over the three fetches: the first is served, the second and third each add one
    // refused login.
    EXPECT_EQ(server.served("/doc.json"), 1);
    EXPECT_EQ(proxy.refusedLogins(), 2);
}

TEST_F(GetRequestTest, UnreachableProxyFails) {
    int closedPort;
    {
        testutil::Socks5Proxy gone;
        // Read while the proxy is alive; leaving the scope closes it, which yields a port that was
        // just in use and no longer has a listener.
        closedPort = gone.port();
    }
    server.set("/doc.json", {200, "{}"});
    ConnectionSettings s = trusting;
    s.proxyAddress = "127.0.0.1";
    s.proxyPort = closedPort;
    EXPECT_FALSE(fetchWith(server.url("/doc.json"), {}, s));
    // Looks at arrivals, not answers: a fallback to a direct connection would show up here.
    EXPECT_EQ(server.hits("/doc.json"), 0);
}

TEST(ConnectionSettings, ReadFromLocalSettingsAndDeployment) {
    testutil::TempDir dir;
    IniSettings &ini = iniSettings();
    // The settings object is shared by the whole process, so writing on while it is open would
    // land in another test's file.
    ASSERT_FALSE(ini.isOpen()) << "another test left the settings open";
    ini.open(dir.file("Vantorell Agent.ini").toStdString());
    ini.setSocksProxyAddress("proxy.example.lan");
    ini.setSocksProxyPort(1080);
    ConnectionSettings s = ConnectionSettings::current();
    EXPECT_EQ(s.proxyAddress, "proxy.example.lan");
    EXPECT_EQ(s.proxyPort, 1080);
    EXPECT_EQ(s.proxyUser, "");
    EXPECT_EQ(s.proxyPassword, "");  // nobody to authenticate: the secret store is not asked

    Deployment d;
    d.caBundle = "/etc/vantorell/ca.pem";
    setDeployment(d);
    // current() is called afresh because the earlier result is a snapshot taken before the
    // deployment was set.
    EXPECT_EQ(ConnectionSettings::current().caBundle, d.caBundle);

    ini.setSocksProxyAddress("");
    ini.setSocksProxyPort(0);
    EXPECT_EQ(ConnectionSettings::current().proxyAddress, "");
    // The deployment is process-wide too; the default goes back in for the tests that follow.
    setDeployment(Deployment{});
}

}  // namespace
