// The farm's web side, fetched with the agent's own HTTPS client and checked
// with the agent's own readers: news, version data, signed builds, the
// authority and the signing key the deployment names.
#include "FarmProcess.h"
#include "FarmWeb.h"

#include "core/Deployment.h"
#include "testutil.h"
#include "common/CkZip.h"
#include "updates/AgentDownload.h"
#include "updates/News.h"
#include "updates/QRequests.h"
#include "updates/Versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace farmtest;
using namespace vantorell;
using Json = nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Reads in binary so that the bytes can be compared exactly. The stream is not checked: a file
// that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FarmWebTest : public ::testing::Test {
protected:
    // Starts the farm on the state folder below dir, then reads the deployment file that the farm
    // was told to write, so that file has to be there once the FarmProcess constructor returns. It
    // can be called again to restart on the same state, but stop the old process first:
    // make_unique builds the new one before the assignment destroys the old one.
    void start() {
        farm = std::make_unique<FarmProcess>(dir.str() + "/state",
                                             std::vector<std::string>{"--write-deployment", deploymentFile()});
        deployment = parseDeployment(slurp(deploymentFile()), deploymentFile());
    }
    std::string deploymentFile() const { return dir.str() + "/deployment.json"; }

    // A GET as the agent makes it, trusting what the deployment names.
    HttpResponse get(const std::string &url, double timeout = 20) const {
        ConnectionSettings trust;
        // Without this line the request would carry default settings, which the farm's own
        // certificate does not satisfy, as the RequestError case below shows.
        trust.caBundle = deployment.caBundle;
        RequestOptions options;
        options.timeout = timeout;
        return GetRequest::perform(url, options, trust);
    }
    std::string web(const char *name) const { return deployment.webValue(name); }

    // Declared before farm, so it is destroyed after it: the process object goes before the folder
    // it works in.
    testutil::TempDir dir;
    std::unique_ptr<FarmProcess> farm;
    // Filled by start(); until then it is default-made and names no farm. A second start()
    // replaces it.
    Deployment deployment;
};

TEST(FarmWebPaths, OnlyPlainFilesBelowTheSite) {
    // Pairs a request path with the file it names, or nullopt when it is refused. The query is cut
    // off, so "/versionData.json?cache=1" names "versionData.json". A missing leading slash, a dot
    // at the start of a segment, an empty segment, a percent sign and a space each lead to a
    // refusal, so an encoded ".." never needs decoding.
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"/agentNews.json", "agentNews.json"},
        {"/Mac/VantorellAgent.zip.sig", "Mac/VantorellAgent.zip.sig"},
        {"/versionData.json?cache=1", "versionData.json"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"agentNews.json", std::nullopt},
        {"/../update_key.pem", std::nullopt},
        {"/Mac/../../ca_key.pem", std::nullopt},
        {"/.hidden", std::nullopt},
        {"/Mac//x", std::nullopt},
        {"/%2e%2e/ca_key.pem", std::nullopt},
        {"/a b.html", std::nullopt},
    };
    for (const auto &[path, expected] : cases) EXPECT_EQ(farmsim::sitePath(path), expected) << path;
}

TEST_F(FarmWebTest, ServesNewsVersionsAndSignedBuildsUnderItsOwnAuthority) {
    start();
    // These are asserts because both optionals are dereferenced further down.
    ASSERT_TRUE(deployment.caBundle);
    ASSERT_TRUE(deployment.updatePublicKey);
    EXPECT_EQ(*deployment.caBundle, dir.str() + "/state/web/ca.pem");
    const std::string base = web("UpdateNewsUrl").substr(0, web("UpdateNewsUrl").rfind('/'));
    EXPECT_THAT(base, ::testing::StartsWith("https://127.0.0.1:"));
    for (const char *name : WebValueNames) EXPECT_FALSE(web(name).empty()) << name;
    EXPECT_EQ(web("MacStableUrl"), base + "/Mac/VantorellAgent.zip");
    EXPECT_EQ(web("PcBetaUrl"), base + "/VantorellAgentBeta.zip");

    // News: a few articles, the linked one pointing at the farm's own page.
    const HttpResponse newsAnswer = get(web("UpdateNewsUrl"));
    EXPECT_EQ(newsAnswer.status, 200);
    const std::vector<NewsArticle> articles = parse_news(newsAnswer.body, true);
    // Stops here if there are fewer, since articles[0] is read next.
    ASSERT_GE(articles.size(), 2u);
    EXPECT_EQ(articles[0].url, base + "/index.html");
    EXPECT_EQ(get(articles[0].url).status, 200);
    EXPECT_EQ(std::count_if(articles.begin(), articles.end(), [](const NewsArticle &a) { return !a.url.empty(); }), 1);
    for (const char *page : {"UrlTos", "UrlBilling", "UrlSupportPortal", "UrlFacebook"})
        EXPECT_EQ(get(web(page)).status, 200) << page;
    EXPECT_EQ(get(base + "/nothing.json").status, 404);
    // The key does exist under state/web, as the stat call below shows, so the 404 comes from
    // refusing the path and not from a file that is absent.
    EXPECT_EQ(get(base + "/%2e%2e/web/update_key.pem").status, 404);

    // Nothing published yet.
    Json versions = Json::parse(get(web("UpdateVersionsUrl")).body);
    EXPECT_EQ(versions["latestStableMac"], 0);
    EXPECT_EQ(versions["latestBetaMac"], 0);

    // A build folder published as the next stable version.
    const std::string build = dir.str() + "/mybuild";
    QDir().mkpath(QString::fromStdString(build + "/Vantorell Agent.app/Contents/MacOS"));
    // The content is compared again after download and unpacking, so it has to be the same text in
    // both places.
    testutil::writeFile(QString::fromStdString(build + "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent"),
                        "#!/bin/sh\necho new build\n");
    const auto [code, answer] = farm->ctl({"publish", "stable", "4.12", build});
    ASSERT_EQ(code, 0) << answer;
    EXPECT_THAT(answer, HasSubstr("Mac 4.12 stable"));
    versions = Json::parse(get(web("UpdateVersionsUrl")).body);
    // Both sides come from the same decimal text and give the same double, so an exact comparison
    // works.
    EXPECT_EQ(versions["latestStableMac"], 4.12);
    EXPECT_EQ(versions["latestBetaMac"], 0);

    const HttpResponse archive = get(web("MacStableUrl"));
    const HttpResponse signature = get(web("MacStableUrl") + ".sig");
    // Without these asserts an error page could be fed to the signature check, and the failure
    // would point at the wrong cause.
    ASSERT_EQ(archive.status, 200);
    ASSERT_EQ(signature.status, 200);
    EXPECT_TRUE(verify_update_signature(archive.body, signature.body, *deployment.updatePublicKey));
    // One extra byte must spoil the signature; this shows that the check above depends on the
    // content.
    EXPECT_FALSE(verify_update_signature(archive.body + "x", signature.body, *deployment.updatePublicKey));
    // The build states the number and type it was published as.
    testutil::writeFile(dir.file("got.zip"), archive.body);
    ckzip::unzip(dir.file("got.zip").toStdString(), dir.str() + "/unpacked");
    // The build folder held just the script, so the number and type read here were put in by
    // publishing.
    EXPECT_EQ(input_build_version_file(dir.str() + "/unpacked"), BuildVersion(4.12, BuildType::stable));
    EXPECT_EQ(slurp(dir.str() + "/unpacked/Vantorell Agent.app/Contents/MacOS/Vantorell Agent"),
              "#!/bin/sh\necho new build\n");

    // Another authority's client refuses the farm; the system's certificates do not know it either.
    ConnectionSettings system;
    EXPECT_THROW(GetRequest::perform(web("UpdateNewsUrl"), {}, system), RequestError);

    // The authority and the signing key outlive the farm process; the signing key's secret stays private.
    const std::string ca = slurp(*deployment.caBundle);
    const std::string key = *deployment.updatePublicKey;
    struct stat st {};
    ASSERT_EQ(::stat((dir.str() + "/state/web/update_key.pem").c_str(), &st), 0);
    // 0077 masks the permission bits of group and others: mode 0600 gives 0, while 0640 would give
    // 040 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_EQ(farm->stop(), 0);
    start();
    EXPECT_EQ(slurp(*deployment.caBundle), ca);
    EXPECT_EQ(*deployment.updatePublicKey, key);
    // The published version is also kept in the state folder, not just in the memory of the
    // process.
    EXPECT_EQ(Json::parse(get(web("UpdateVersionsUrl")).body)["latestStableMac"], 4.12);
}

TEST_F(FarmWebTest, ControlVerbsReplaceTheNewsStallAnswersAndRefuseBadPublications) {
    start();
    const std::string emptyFolder = dir.str() + "/notabuild";
    QDir().mkpath(QString::fromStdString(emptyFolder));
    // In order: no arguments, an unknown channel, a version that is not a number, a negative one,
    // a folder that does not exist, one without a build in it, news that is not an object with
    // articles, and a stall that is not a number.
    const std::vector<std::vector<std::string>> refused = {
        {"publish"},
        {"publish", "nightly", "4.12"},
        {"publish", "stable", "soon"},
        {"publish", "stable", "-1"},
        {"publish", "stable", "4.12", dir.str() + "/missing"},
        {"publish", "stable", "4.12", emptyFolder},
        {"news", "[1, 2]"},
        {"web-stall", "forever"},
    };
    for (const auto &args : refused) {
        const auto [code, answer] = farm->ctl(args);
        EXPECT_EQ(code, 1) << args[0] << " " << answer;
    }
    // Checked after the whole list, so a refusal that had still changed the stable version would
    // show up here.
    EXPECT_EQ(Json::parse(get(web("UpdateVersionsUrl")).body)["latestStableMac"], 0);

    // The extra pair of braces matters: it makes "articles" an array holding one object instead of
    // the object itself.
    const Json news = {{"articles", {{{"text", "Only this"}, {"url", ""}, {"hideOnPC", false}, {"hideOnMac", false}}}}};
    EXPECT_EQ(farm->ctl({"news", news.dump()}).first, 0);
    const auto articles = parse_news(get(web("UpdateNewsUrl")).body, true);
    ASSERT_EQ(articles.size(), 1u);
    EXPECT_EQ(articles[0].text, "Only this");

    // A stalled web side: the agent's request gives up at its time-out.
    EXPECT_EQ(farm->ctl({"web-stall", "30"}).first, 0);
    // Half a second is far below the stall of 30, so the exception can come from the time-out but
    // not from a late answer.
    EXPECT_THROW(get(web("UpdateNewsUrl"), 0.5), RequestError);
    EXPECT_EQ(farm->ctl({"web-stall", "0"}).first, 0);
    // Shows that the abandoned request does not keep the farm from answering once the stall is
    // lifted.
    EXPECT_EQ(get(web("UpdateNewsUrl")).status, 200);
}

}  // namespace
