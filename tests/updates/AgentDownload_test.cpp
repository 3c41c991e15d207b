// The agent download: the version decision, the signed download and its
// install into the versions folder, and every failure leaving nothing behind.
#include "FakeClock.h"
#include "common/Vantorell.h"
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/platform/linux/LinuxPlatform.h"
#include "core/platform/stub/StubPlatform.h"
#include "logcapture.h"
#include "download_testserver.h"
#include "testutil.h"
#include "common/CkZip.h"
#include "updates/AgentDownload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

using namespace vantorell;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::HttpsServer;
using testutil::SigningKey;
using testutil::TestPki;

namespace {

// Made once for the whole run, so the public key put in the deployment by SetUp() fits the
// signatures that the tests make with it.
const SigningKey &updateKey() {
    static const SigningKey key = SigningKey::make();
    return key;
}

// A proper key of the same kind. Its signatures are well formed, so they can be refused only for
// not belonging to the configured public key.
const SigningKey &strangersKey() {
    static const SigningKey key = SigningKey::make();
    return key;
}

// ---------------------------------------------------------------- pure rules

TEST(VersionDecision, FirstMatchingRuleWins) {
    struct Case {
        double local, stable, beta;
        VersionDecision expected;
    };
    // With L local, S stable and B beta: L < S takes the stable build; S < L < B takes the beta; L
    // = S < B only offers it; anything else does nothing. A 0 stands for a version that is not
    // there, so with S = 0 and L = 4.11 the beta 4.12 is downloaded. With 4.13, 4.12, 4.13 the
    // beta is not newer than the local version, so nothing happens.
    const Case cases[] = {
        {4.11, 4.12, 4.13, VersionDecision::downloadStable},  // stable line first, not the beta
        {4.11, 4.12, 0, VersionDecision::downloadStable},
        {4.12, 4.11, 4.13, VersionDecision::downloadBeta},  // already ahead of stable: follow the beta
        {4.11, 0, 4.12, VersionDecision::downloadBeta},     // 0 < 4.11 < 4.12
        {4.11, 4.11, 4.12, VersionDecision::offerBeta},
        {4.11, 4.11, 4.11, VersionDecision::nothing},
        {4.11, 0, 0, VersionDecision::nothing},
        {4.13, 4.12, 4.13, VersionDecision::nothing},
        {4.14, 4.12, 4.13, VersionDecision::nothing},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decide_version(c.local, c.stable, c.beta), c.expected)
            << "L=" << c.local << " S=" << c.stable << " B=" << c.beta;
}

TEST(VersionDecision, NumbersInTheVersionData) {
    using nlohmann::json;
    EXPECT_EQ(version_number_from_json(json(4.12)), 4.12);
    EXPECT_EQ(version_number_from_json(json(5)), 5.0);
    EXPECT_EQ(version_number_from_json(json("4.13")), 4.13);
    // Zero is a valid number in the version data, so failure is told by an empty result and not by
    // 0.
    EXPECT_EQ(version_number_from_json(json("0")), 0.0);
    // A string must be a number from end to end, so "4.13 beta" is refused and not read as 4.13.
    // "nan" and "inf" are refused although the C library's number parsing takes them: every
    // ordering comparison with a NaN is false, and infinity would be newer than any real version.
    for (const json &bad :
         {json("4.13 beta"), json(""), json("abc"), json(nullptr), json(true), json::array(), json("nan"), json("inf")})
        EXPECT_FALSE(version_number_from_json(bad)) << bad.dump();
}

TEST(UpdateSignature, OnlyTheMakersEd25519SignatureOfTheseBytes) {
    // The s suffix makes a std::string of the full length. As a plain C string the data would end
    // at the zero byte, and the test would not show that the bytes after it are signed too.
    const std::string data = "archive bytes\0with a zero"s;
    const std::string good = updateKey().sign(data);
    // An Ed25519 signature is 64 bytes long. The truncated case below relies on this when it keeps
    // 63.
    ASSERT_EQ(good.size(), 64u);
    EXPECT_TRUE(verify_update_signature(data, good, updateKey().publicPem));

    struct Case {
        const char *what;
        std::string data, signature, key;
    };
    std::string flipped = good;
    // Changes the lowest bit of one byte in a copy; good itself stays valid for the cases that
    // need it.
    flipped[10] ^= 1;
    // Each case departs from the accepted call above in one argument only, so a refusal can be put
    // down to that argument.
    const Case bad[] = {
        {"another key's signature", data, strangersKey().sign(data), updateKey().publicPem},
        {"signature of other bytes", data + "x", good, updateKey().publicPem},
        {"one bit changed", data, flipped, updateKey().publicPem},
        {"truncated", data, good.substr(0, 63), updateKey().publicPem},
        {"empty", data, "", updateKey().publicPem},
        {"no key", data, good, ""},
        {"key that is not PEM", data, good, "-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n"},
        {"key of another kind", data, good, TestPki::shared().caCertPem},
    };
    for (const Case &c : bad) EXPECT_FALSE(verify_update_signature(c.data, c.signature, c.key)) << c.what;
}

// ---------------------------------------------------------------- against a web server

class AgentDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::writeFile(dir.file("ca.pem"), TestPki::shared().caCertPem);
        Deployment d;
        // The HTTPS test server's certificate comes from the test PKI, so the agent has to be
        // given that authority; without it the requests would fail before any rule under test is
        // reached.
        d.caBundle = dir.file("ca.pem").toStdString();
        d.updatePublicKey = updateKey().publicPem;
        setDeployment(d);

        // The folders are shared by the whole process. The old value is kept here so that
        // TearDown() can put it back, and the tests install into a temporary folder instead.
        savedVersionsFolder = folders().versions;
        versionsFolder = dir.file("versions").toStdString();
        QDir().mkpath(QString::fromStdString(versionsFolder));
        folders().versions = versionsFolder;

        farmSettings.set("UpdateVersionsUrl", server.url("/versionData.json"));
        // The first check starts as soon as the event loop runs. The other two intervals are an
        // hour, far beyond the 20 second waits, so no second check or retry takes place unless a
        // test shortens them.
        farmSettings.set("UpdateVersionsInitialInterval", 0);
        farmSettings.set("UpdateVersionsRepeatInterval", 3600000);
        farmSettings.set("SubversionDownloadRetryInterval", 3600000);
        registry.setDownloadUrls(server.url(stablePath), server.url(betaPath));
        // The version the agent is taken to run. A published stable of 4.12 is therefore newer,
        // and 4.11 is equal.
        registry.localNumber = 4.11;
    }

    void TearDown() override {
        folders().versions = savedVersionsFolder;
        // The deployment is process-wide too, so the test key and authority must not stay in it
        // for later tests.
        setDeployment(Deployment{});
    }

    // A build as the maker packs it for the macOS family.
    std::string archiveOf(double number, BuildType type, bool withProgram = true) {
        // The files are laid out in a folder of their own that goes away when the function
        // returns; only the zip is kept, in the fixture's folder.
        testutil::TempDir src;
        // The picture lies in the same folder as the program, so a test can tell a repair of the
        // program's permission from one that marks the whole folder executable.
        std::vector<std::string> paths = {"Vantorell Agent.app/Contents/MacOS/icon.png",
                                          "Vantorell Agent.app/Contents/Resources/build_version.json"};
        if (withProgram) paths.push_back("Vantorell Agent.app/Contents/MacOS/Vantorell Agent");
        for (const auto &p : paths) {
            QDir().mkpath(QFileInfo(src.file(QString::fromStdString(p))).path());
            // The version file gets real build data, which the installer compares with the version
            // it chose. The other files get a script line followed by their own path, so the
            // picture starts just like the program and cannot be told from it by that line.
            testutil::writeFile(src.file(QString::fromStdString(p)),
                                p.find("build_version") != std::string::npos
                                    ? build_version_json(BuildVersion(number, type))
                                    : "#!/bin/sh\n" + p);
        }
        // The counter gives each archive its own name (build-1.zip, build-2.zip), so several can
        // be built in one test without one writing over another.
        const QString zipPath = dir.file(QString("build-%1.zip").arg(++archives));
        ckzip::zip(zipPath.toStdString(), src.str(), paths);
        return testutil::readFile(zipPath);
    }

    // Both values are pasted into the JSON as they are: 4.12 becomes a number, while "4.12" with
    // its quotes becomes a string. The PC entries hold 9.99, so reading the wrong platform's keys
    // would show up at once as a much newer version.
    void publishVersions(const std::string &stable, const std::string &beta) {
        server.set("/versionData.json", {200,
                                         R"({"latestStablePC": 9.99, "latestBetaPC": 9.99, "latestStableMac": )" +
                                             stable + R"(, "latestBetaMac": )" + beta + "}",
                                         "application/json"});
    }

    // The signature is served beside the archive under the same path with .sig added. No value
    // takes away a signature left by an earlier call, so the request fails; an empty string is
    // different, being served as an empty body.
    void publishBuild(const std::string &path, const std::string &archive,
                      const std::optional<std::string> &signature) {
        server.set(path, {200, archive});
        if (signature)
            server.set(path + ".sig", {200, *signature});
        else
            server.remove(path + ".sig");
    }

    // Hidden entries are listed as well, so a leftover temporary file or folder also fails the
    // tests that expect an empty folder. Sorting by name makes the result fit for ElementsAre.
    std::vector<std::string> versionsFolderEntries() const {
        std::vector<std::string> out;
        for (const QString &e : QDir(QString::fromStdString(versionsFolder))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
            out.push_back(e.toStdString());
        return out;
    }

    // qWaitFor() runs the event loop while it waits, which is what lets the download make
    // progress. The 20 seconds are a limit and not a delay; the wait ends once the text is in the
    // log.
    bool waitForLog(const std::string &text) {
        return QTest::qWaitFor([&] { return logs.contains(text); }, 20000);
    }

    testutil::LogCapture logs;
    testutil::TempDir dir;
    HttpsServer server;
    Versions registry;
    FarmSettings farmSettings;
    std::string versionsFolder;
    std::string savedVersionsFolder;
    int archives = 0;
    const std::string stablePath = "/Mac/VantorellAgent.zip";
    const std::string betaPath = "/Mac/VantorellAgentBeta.zip";
};

TEST_F(AgentDownloadTest, VersionDecisionsAgainstTheServer) {
    struct Case {
        double local;
        const char *stable, *beta;
        const char *log;
        const char *installedFolder;  // null: nothing downloaded
        bool offersBeta;
        // The build in the archive has to be the one the version data names, or it is refused. The
        // third case offers beta 4.12 and so overrides the default.
        double betaBuilt = 4.13;  // the build the beta archive holds
    };
    // The quoted versions check that the server may send strings as well as numbers. In the third
    // case 0 < 4.11 < 4.12 leads to the beta, and its folder is named "Mac 4.12 beta", so it
    // cannot clash with a stable 4.12.
    const Case cases[] = {
        {4.11, "4.12", "4.13", "Found newer stable subversion 4.12 to download", "Mac 4.12", false},
        {4.12, "4.11", "4.13", "Found newer beta subversion 4.13 to download", "Mac 4.13 beta", false},
        {4.11, "0", "\"4.12\"", "Found newer beta subversion 4.12 to download", "Mac 4.12 beta", false, 4.12},
        {4.11, "\"4.11\"", "4.12", "Found newer beta version 4.12. Waiting to check again", nullptr, true},
        {4.11, "0", "0", "No newer version. Waiting to check again", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        // A capture of its own for each case, so a line logged by an earlier case cannot satisfy
        // this one's wait.
        testutil::LogCapture caseLog;
        Versions reg;
        reg.setDownloadUrls(server.url(stablePath), server.url(betaPath));
        reg.localNumber = c.local;
        // The folder is compared as a whole below, so what the previous case installed has to go
        // first.
        QDir(QString::fromStdString(versionsFolder)).removeRecursively();
        QDir().mkpath(QString::fromStdString(versionsFolder));
        publishVersions(c.stable, c.beta);
        // Built once: an archive holds its files' times, so a second build may differ.
        const std::string stableArchive = archiveOf(4.12, BuildType::stable);
        publishBuild(stablePath, stableArchive, updateKey().sign(stableArchive));
        // Both builds are published and signed in each case, whichever is expected. A wrong choice
        // would then install and be seen, and not just fail for want of a file.
        const std::string betaArchive = archiveOf(c.betaBuilt, BuildType::beta);
        publishBuild(betaPath, betaArchive, updateKey().sign(betaArchive));
        // The server counts over the whole test, so the cases that expect no download compare with
        // the counts taken here.
        const int stableHits = server.hits(stablePath), betaHits = server.hits(betaPath);

        AgentDownload download(reg, farmSettings);
        // The spies are connected before init(), so no signal can be missed.
        QSignalSpy installed(&download, &AgentDownload::onNewInstall);
        QSignalSpy offered(&download, &AgentDownload::onNewBeta);
        download.init();
        ASSERT_TRUE(QTest::qWaitFor([&] { return caseLog.contains(c.log); }, 20000)) << caseLog.text();
        if (c.installedFolder) {
            // wait() answers only to a signal that arrives while it is waiting. That holds here
            // because the log line awaited above reports the choice of a version, which comes
            // before its archive is fetched.
            ASSERT_TRUE(installed.wait(20000)) << caseLog.text();
            EXPECT_THAT(versionsFolderEntries(), ElementsAre(c.installedFolder));
            ASSERT_EQ(reg.subversions.size(), 1u);
            EXPECT_EQ(reg.subversions[0].path, versionsFolder + "/" + c.installedFolder);
            EXPECT_TRUE(caseLog.contains(fmt::format("Finished installing new subversion {} to \"{}/{}\"",
                                                     numberToString(reg.subversions[0].number), versionsFolder,
                                                     c.installedFolder)));
        } else {
            EXPECT_EQ(server.hits(stablePath), stableHits);
            EXPECT_EQ(server.hits(betaPath), betaHits);
            EXPECT_THAT(versionsFolderEntries(), IsEmpty());
            // With nothing to download, the next check must already be set, at the repeat interval
            // of an hour.
            EXPECT_TRUE(download.timer().isActive());
            EXPECT_EQ(download.timer().interval(), 3600000);
            EXPECT_EQ(installed.count(), 0);
        }
        EXPECT_EQ(offered.count(), c.offersBeta ? 1 : 0);
        EXPECT_EQ(download.isNewerBetaAvailable(), c.offersBeta);
        // What the about box makes of it.
        EXPECT_EQ(download.versionCheck(), VersionCheck::succeeded);
        const UpdateStatus status = download.status();
        // A restart is offered exactly when something was installed, and the beta exactly when it
        // waits for the user's choice. The two never go together in these cases.
        EXPECT_EQ(status.offerRestart, c.installedFolder != nullptr) << status.text;
        EXPECT_EQ(download.installed().has_value(), c.installedFolder != nullptr);
        EXPECT_EQ(status.offerBeta, c.offersBeta) << status.text;
        if (!c.installedFolder && !c.offersBeta) {
            EXPECT_EQ(status.text, "This is the latest version.<p>");
        }
        // Stops the timer and drops open requests before the next case changes the folder and the
        // server's answers.
        download.disable();
    }
}

TEST(UpdateStatus, SaysWhatTheAgentKnowsAboutUpdates) {
    Versions reg;
    reg.beta.setNumber(4.13);
    const Subversion installed(4.12, BuildType::stable, "/v/Mac 4.12");
    struct Case {
        VersionCheck check;
        // Points into reg, so reg has to outlive the table; null means that no version has been
        // chosen for download.
        const Version *chosen;
        std::optional<Subversion> installed;
        bool betaOnOffer;
        std::string text;
        bool offerBeta, offerRestart;
    };
    // The rows show which fact wins. The last has a failed check and a chosen beta 4.13, but 4.12
    // is installed, so the text speaks of 4.12 and offers the restart. A chosen version likewise
    // hides the "latest version" text. Before the first check there is nothing to say, and the
    // text is empty.
    const Case cases[] = {
        {VersionCheck::notYet, nullptr, std::nullopt, false, "", false, false},
        {VersionCheck::failed, nullptr, std::nullopt, false,
         "The latest versions are unavailable right now; the agent checks again later.<p>", false, false},
        {VersionCheck::succeeded, nullptr, std::nullopt, false, "This is the latest version.<p>", false, false},
        {VersionCheck::succeeded, nullptr, std::nullopt, true, "Beta version 4.13 is available.<p>", true, false},
        {VersionCheck::succeeded, &reg.beta, std::nullopt, false, "Downloading version 4.13...<p>", false, false},
        {VersionCheck::failed, &reg.beta, installed, false,
         "Version 4.12 is installed and starts when the agent restarts.<p>", false, true},
    };
    for (const Case &c : cases) {
        const UpdateStatus s = update_status(reg, c.check, c.chosen, c.installed, c.betaOnOffer);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.offerBeta, c.offerBeta) << c.text;
        EXPECT_EQ(s.offerRestart, c.offerRestart) << c.text;
    }
}

TEST_F(AgentDownloadTest, InstallsASignedStableBuild) {
    // A hot build with a higher number is already registered. It must neither stop the stable 4.12
    // from being chosen nor be removed: the new build is added after it. Its folder is never
    // created on disk, so only "Mac 4.12" is found there.
    registry.subversions.emplace_back(4.13, BuildType::hot, versionsFolder + "/Mac 4.13 hot");
    publishVersions("4.12", "4.13");
    const std::string archive = archiveOf(4.12, BuildType::stable);
    publishBuild(stablePath, archive, updateKey().sign(archive));

    AgentDownload download(registry, farmSettings);
    QSignalSpy installed(&download, &AgentDownload::onNewInstall);
    download.init();
    ASSERT_TRUE(installed.wait(20000)) << logs.text();

    const std::string folder = versionsFolder + "/Mac 4.12";
    EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.12"));
    // Read back from the installed folder, so this checks what was unpacked and not just the
    // folder's name.
    EXPECT_EQ(input_build_version_file(folder), BuildVersion(4.12, BuildType::stable));
    // The repair gave the program back its execute permission, not the picture.
    struct stat st;
    ASSERT_EQ(::stat((folder + "/Vantorell Agent.app/Contents/MacOS/Vantorell Agent").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(::stat((folder + "/Vantorell Agent.app/Contents/MacOS/icon.png").c_str(), &st), 0);
    EXPECT_FALSE(st.st_mode & S_IXUSR);

    EXPECT_THAT(registry.subversions, ElementsAre(Subversion(4.13, BuildType::hot, versionsFolder + "/Mac 4.13 hot"),
                                                  Subversion(4.12, BuildType::stable, folder)));
    EXPECT_FALSE(download.did_user_instigate_beta_install);
    // No further check is planned once a build is installed.
    EXPECT_FALSE(download.timer().isActive());
    for (const char *line : {"Starting a version check", "Updated versions: local 4.11, stable 4.12, beta 4.13",
                             "Starting to download subversion 4.12", "Subversion 4.12 download finished"})
        EXPECT_TRUE(logs.contains(line)) << line;

    // Archive and signature were asked for with the agent's User-Agent.
    int withAgent = 0;
    // One request for the archive and one for its signature, each carrying the header line once,
    // give 2. The paths are compared in full, so the version data request does not count.
    for (const auto &r : server.requests())
        if (r.path == stablePath || r.path == stablePath + ".sig")
            withAgent += std::count(r.headerLines.begin(), r.headerLines.end(), "User-Agent: VantorellAgent");
    EXPECT_EQ(withAgent, 2);
}

TEST_F(AgentDownloadTest, ReplacesAnEarlierCopyOfTheSameBuild) {
    const QString stale = QString::fromStdString(versionsFolder + "/Mac 4.12/stale.txt");
    // A file that is not in the new archive stands for an earlier copy in the very folder the
    // build will go to.
    QDir().mkpath(QFileInfo(stale).path());
    testutil::writeFile(stale, "old");
    publishVersions("4.12", "0");
    const std::string archive = archiveOf(4.12, BuildType::stable);
    publishBuild(stablePath, archive, updateKey().sign(archive));

    AgentDownload download(registry, farmSettings);
    QSignalSpy installed(&download, &AgentDownload::onNewInstall);
    download.init();
    ASSERT_TRUE(installed.wait(20000)) << logs.text();
    // Unpacking over the old folder would have left this file in place, so its absence shows that
    // the folder was replaced as a whole.
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_EQ(input_build_version_file(versionsFolder + "/Mac 4.12"), BuildVersion(4.12, BuildType::stable));
    // Nothing used for the swap, such as a temporary folder or the old copy, may stay beside the
    // result.
    EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.12"));
}

TEST_F(AgentDownloadTest, WithoutAValidSignatureNothingIsInstalled) {
    // Built once, outside the loop, because each signature in the table has to be made over the
    // very bytes that are served.
    const std::string archive = archiveOf(4.12, BuildType::stable);
    struct Case {
        const char *what;
        std::optional<std::string> signature;
    };
    // Missing and empty are separate cases: without a value the signature request gets an error
    // page, while the empty string is a successful answer with no bytes.
    const Case cases[] = {
        {"missing (404 page)", std::nullopt},
        {"another key's", strangersKey().sign(archive)},
        {"of other bytes", updateKey().sign(archive + "x")},
        {"truncated", updateKey().sign(archive).substr(0, 40)},
        {"empty", std::string()},
    };
    publishVersions("4.12", "0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture caseLog;
        publishBuild(stablePath, archive, c.signature);
        Versions reg;
        reg.setDownloadUrls(server.url(stablePath), server.url(betaPath));
        AgentDownload download(reg, farmSettings);
        QSignalSpy installed(&download, &AgentDownload::onNewInstall);
        download.init();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return caseLog.contains("Subversion 4.12 has no valid signature. Waiting to download subversion again");
            },
            20000))
            << caseLog.text();
        // The refused archive must not stay in the versions folder, nor the build be entered in
        // the registry.
        EXPECT_THAT(versionsFolderEntries(), IsEmpty());
        EXPECT_THAT(reg.subversions, IsEmpty());
        EXPECT_EQ(installed.count(), 0);
        EXPECT_TRUE(download.timer().isActive());
        EXPECT_EQ(download.timer().interval(), 3600000);  // the retry interval
        download.disable();
    }
}

TEST_F(AgentDownloadTest, ABadSignatureIsRetriedAndAGoodOneThenInstalls) {
    // A retry after 50 ms, so the test sees the second attempt without waiting an hour.
    farmSettings.set("SubversionDownloadRetryInterval", 50);
    publishVersions("4.12", "0");
    const std::string archive = archiveOf(4.12, BuildType::stable);
    publishBuild(stablePath, archive, strangersKey().sign(archive));

    AgentDownload download(registry, farmSettings);
    QSignalSpy installed(&download, &AgentDownload::onNewInstall);
    download.init();
    ASSERT_TRUE(waitForLog("Subversion 4.12 has no valid signature")) << logs.text();
    // The archive is the same; only the signature changes. The failed attempt must therefore not
    // be remembered against the version.
    publishBuild(stablePath, archive, updateKey().sign(archive));
    ASSERT_TRUE(installed.wait(20000)) << logs.text();
    // At least two and not exactly two: with so short an interval, more retries may run before the
    // good signature is in place.
    EXPECT_GE(server.hits(stablePath), 2);
    EXPECT_GE(server.hits("/versionData.json"), 2);  // read again before the retry
    EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.12"));
}

TEST_F(AgentDownloadTest, WithoutASigningKeyNoBuildIsFetched) {
    // A copy of the current deployment with only the key taken out. The certificate authority
    // stays, so the version data can still be read and the refusal comes at the download step.
    Deployment d = deployment();
    d.updatePublicKey.reset();
    setDeployment(d);
    publishVersions("4.12", "0");
    const std::string archive = archiveOf(4.12, BuildType::stable);
    publishBuild(stablePath, archive, updateKey().sign(archive));

    AgentDownload download(registry, farmSettings);
    download.init();
    ASSERT_TRUE(waitForLog("No update signing key is configured, so subversion 4.12 cannot be installed"))
        << logs.text();
    // The missing key is noticed before the archive is asked for, since a build that cannot be
    // verified could not be installed anyway. The timer still runs, so later checks go on.
    EXPECT_EQ(server.hits(stablePath), 0);
    EXPECT_THAT(versionsFolderEntries(), IsEmpty());
    EXPECT_TRUE(download.timer().isActive());
}

TEST_F(AgentDownloadTest, ArchivesThatDoNotUnpackLeaveNothing) {
    struct Case {
        const char *what;
        std::string archive;
    };
    // All of these get a valid signature in the loop, so the signature check lets them through and
    // the refusal has to come from unpacking or from comparing the build. The first starts like a
    // zip file, so looking at the first bytes would not be enough to refuse it.
    const Case cases[] = {
        {"not a zip", std::string("PK\3\4 this is not really an archive at all")},
        {"an HTML page", std::string("<html><body>Service Unavailable</body></html>")},
        {"no program inside", archiveOf(4.12, BuildType::stable, false)},
        // Signed, but not the build chosen: it must not install under another number.
        {"an older signed build", archiveOf(4.11, BuildType::stable)},
        {"a newer signed build", archiveOf(4.13, BuildType::stable)},
        {"the beta of the same number", archiveOf(4.12, BuildType::beta)},
    };
    publishVersions("4.12", "0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture caseLog;
        publishBuild(stablePath, c.archive, updateKey().sign(c.archive));
        Versions reg;
        reg.setDownloadUrls(server.url(stablePath), server.url(betaPath));
        AgentDownload download(reg, farmSettings);
        QSignalSpy installed(&download, &AgentDownload::onNewInstall);
        download.init();
        // The folder in the message is named after the version chosen, stable 4.12, and not after
        // the build found in the archive.
        const std::string line = fmt::format(
            "Unable to unzip subversion 4.12 to \"{}/Mac 4.12\". Waiting to download subversion again", versionsFolder);
        ASSERT_TRUE(QTest::qWaitFor([&] { return caseLog.contains(line); }, 20000)) << caseLog.text();
        // Some of these archives unpack without error and are refused only afterwards, so what was
        // unpacked has to be removed again.
        EXPECT_THAT(versionsFolderEntries(), IsEmpty());
        EXPECT_THAT(reg.subversions, IsEmpty());
        EXPECT_EQ(installed.count(), 0);
        EXPECT_EQ(download.timer().interval(), 3600000);
        download.disable();
    }
}

TEST_F(AgentDownloadTest, HtmlErrorPageAsVersionDataIsRetriedAtTheRepeatInterval) {
    server.set("/versionData.json", {404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html"});
    // The hour between checks runs on this clock, so the test can step through it. The network
    // still works in real time, which is why the waits for the server remain.
    auto clock = std::make_shared<testsupport::FakeClock>();
    AgentDownload download(registry, farmSettings, clock);
    download.init();
    // The initial interval is 0, but its timer belongs to the fake clock and fires only when that
    // is advanced, even by nothing.
    clock->advance(0);
    // Both conditions are needed. The server having sent its answer does not mean that the agent
    // has handled it, and the repeat timer starts only after that; advancing the clock too early
    // would be lost on it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.served("/versionData.json") == 1 && !download.isRequestPending(); },
                                20000));
    // One millisecond short of the interval nothing may be asked, and the last one must start the
    // request at once.
    clock->advance(3600000 - 1);
    EXPECT_FALSE(download.isRequestPending()) << "not before the repeat interval";
    clock->advance(1);
    EXPECT_TRUE(download.isRequestPending());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hits("/versionData.json") == 2; }, 20000));
    EXPECT_TRUE(logs.contains("Failed to pull version data from JSON. Waiting to check version again."));
    EXPECT_FALSE(logs.contains("Updated versions"));
    // An answer that cannot be read must leave the known versions as they were, here unset, and
    // report the check as failed.
    EXPECT_FALSE(registry.stable.number);
    EXPECT_EQ(download.versionCheck(), VersionCheck::failed);
    download.disable();
}

TEST_F(AgentDownloadTest, IncompleteVersionDataIsRefused) {
    // In turn: the beta is missing, the stable value is no number, the data is a list and not an
    // object, and only the other platform's keys are there.
    const std::string bodies[] = {
        R"({"latestStableMac": 4.12})",
        R"({"latestStableMac": "soon", "latestBetaMac": 4.13})",
        R"([4.12, 4.13])",
        R"({"latestStablePC": 4.12, "latestBetaPC": 4.13})",
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        testutil::LogCapture caseLog;
        server.set("/versionData.json", {200, body, "application/json"});
        AgentDownload download(registry, farmSettings);
        download.init();
        ASSERT_TRUE(QTest::qWaitFor([&] { return caseLog.contains("Failed to pull version data from JSON"); }, 20000));
        // The first body holds a valid stable 4.12, yet it must not be taken over: the data counts
        // as a whole or not at all. The registry is shared by the cases, so anything an earlier
        // one had set would show here too.
        EXPECT_FALSE(registry.stable.number);
        EXPECT_FALSE(registry.beta.number);
        download.disable();
    }
}

// A retry reads the version data again: a version that failed (its download,
// or an archive that holds another build) is not fetched for ever once the
// farm offers a newer one.
TEST_F(AgentDownloadTest, ARetryReadsTheVersionDataAgain) {
    struct Case {
        const char *what;
        HttpsServer::Reply first;  // what the first chosen version's address serves
        std::string failure;
    };
    // A stable 4.13 served where 4.12 is expected. Signed correctly, it gets as far as the
    // comparison of the build and is refused there.
    const std::string wrongBuild = archiveOf(4.13, BuildType::stable);
    const Case cases[] = {
        {"a download that failed",
         {500, "<html>Internal Server Error</html>", "text/html"},
         "Subversion 4.12 download failed. Waiting to download subversion again"},
        {"an archive refused for holding another build", {200, wrongBuild}, "Unable to unzip subversion 4.12 to \""},
    };
    farmSettings.set("SubversionDownloadRetryInterval", 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture caseLog;
        QDir(QString::fromStdString(versionsFolder)).removeRecursively();
        QDir().mkpath(QString::fromStdString(versionsFolder));
        Versions reg;
        reg.setDownloadUrls(server.url(stablePath), server.url(betaPath));
        reg.localNumber = 4.11;
        publishVersions("4.12", "0");
        server.set(stablePath, c.first);
        // Whatever body is served gets a fitting signature, even the error page, so a bad
        // signature is never the reason for the failure.
        server.set(stablePath + ".sig", {200, updateKey().sign(c.first.body)});
        const int checks = server.hits("/versionData.json");

        AgentDownload download(reg, farmSettings);
        QSignalSpy installed(&download, &AgentDownload::onNewInstall);
        download.init();
        // The failure must have happened before the newer version is published; otherwise the
        // first check could find 4.15 at once and no retry would be tested.
        ASSERT_TRUE(QTest::qWaitFor([&] { return caseLog.contains(c.failure); }, 20000)) << caseLog.text();
        // The farm now offers 4.15.
        publishVersions("4.15", "0");
        // The event loop does not run between the two publishing calls, so the agent cannot act on
        // 4.15 before its archive and signature are being served.
        const std::string archive = archiveOf(4.15, BuildType::stable);
        publishBuild(stablePath, archive, updateKey().sign(archive));
        ASSERT_TRUE(installed.wait(20000)) << caseLog.text();
        EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.15"));
        EXPECT_TRUE(caseLog.contains("Reading the version data again before retrying subversion 4.12"));
        EXPECT_TRUE(caseLog.contains("Found newer stable subversion 4.15 to download"));
        // One reading led to 4.12 and at least one more came before the retry. More are possible
        // at a 50 ms interval.
        EXPECT_GE(server.hits("/versionData.json") - checks, 2);
        download.disable();
    }
}

// Checking and unpacking the archive happens on a worker thread: the GUI
// thread serves the window and the control channel meanwhile.
TEST_F(AgentDownloadTest, TheArchiveIsCheckedAndUnpackedOffTheGuiThread) {
    // Passes the work on to the real Linux platform, so the install truly happens, and notes on
    // the way which thread writes a zip file.
    struct Recording : platform::LinuxPlatform {
        mutable std::mutex mutex;
        std::vector<std::thread::id> writers;
        bool writeFile(const std::string &path, const std::string &bytes) override {
            // The length is checked first because size() - 4 is unsigned and would wrap round for
            // a shorter path, making compare() throw.
            if (path.size() > 4 && path.compare(path.size() - 4, 4, ".zip") == 0) {
                // The write may come from the worker thread while the list belongs to the test's
                // thread, so both take the lock.
                std::lock_guard<std::mutex> lock(mutex);
                writers.push_back(std::this_thread::get_id());
            }
            return LinuxPlatform::writeFile(path, bytes);
        }
    } recording;
    platform::setCurrent(&recording);
    publishVersions("4.12", "0");
    const std::string archive = archiveOf(4.12, BuildType::stable);
    publishBuild(stablePath, archive, updateKey().sign(archive));
    {
        // The inner scope ends the download before the recording is examined.
        AgentDownload download(registry, farmSettings);
        QSignalSpy installed(&download, &AgentDownload::onNewInstall);
        download.init();
        // The result is kept and asserted only after the platform is reset. A failing ASSERT
        // leaves the function at once, and the current platform would then point to a local object
        // that is gone.
        const bool done = installed.wait(20000);
        download.disable();
        platform::setCurrent(nullptr);
        ASSERT_TRUE(done) << logs.text();
    }
    std::lock_guard<std::mutex> lock(recording.mutex);
    // Exactly one zip is written, so the single thread id checked next covers all of the writing.
    ASSERT_EQ(recording.writers.size(), 1u);
    EXPECT_NE(recording.writers[0], std::this_thread::get_id());
    EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.12"));
}

TEST_F(AgentDownloadTest, UserAskedBetaIsDownloadedAtOnce) {
    // Local and stable are both 4.11 and the beta is 4.12, so the beta is only offered and the
    // user has to ask for it.
    publishVersions("4.11", "4.12");
    const std::string archive = archiveOf(4.12, BuildType::beta);
    publishBuild(betaPath, archive, updateKey().sign(archive));

    AgentDownload download(registry, farmSettings);
    QSignalSpy offered(&download, &AgentDownload::onNewBeta);
    QSignalSpy installed(&download, &AgentDownload::onNewInstall);
    EXPECT_FALSE(download.isNewerBetaAvailable());
    // Before the first check there is no beta to start, and asking for one is an error and not
    // silently ignored.
    EXPECT_THROW(download.startBetaSubversionDownload(), AgentDownloadError);
    download.init();
    ASSERT_TRUE(offered.wait(20000)) << logs.text();
    ASSERT_TRUE(download.isNewerBetaAvailable());
    download.startBetaSubversionDownload();
    // Both change within the call itself: the choice is remembered as the user's, and the offer is
    // withdrawn so that it cannot be taken up twice.
    EXPECT_TRUE(download.did_user_instigate_beta_install);
    EXPECT_FALSE(download.isNewerBetaAvailable());
    ASSERT_TRUE(installed.wait(20000)) << logs.text();
    EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.12 beta"));
    EXPECT_THAT(registry.subversions,
                ElementsAre(Subversion(4.12, BuildType::beta, versionsFolder + "/Mac 4.12 beta")));
}

TEST_F(AgentDownloadTest, ABetaOnOfferStaysOfferedAndCanBeChosenWhileACheckRuns) {
    // The second check follows the first after 50 ms, so one can be caught while it is running.
    farmSettings.set("UpdateVersionsRepeatInterval", 50);
    publishVersions("4.11", "4.12");
    const std::string archive = archiveOf(4.12, BuildType::beta);
    publishBuild(betaPath, archive, updateKey().sign(archive));

    AgentDownload download(registry, farmSettings);
    QSignalSpy offered(&download, &AgentDownload::onNewBeta);
    QSignalSpy installed(&download, &AgentDownload::onNewInstall);
    download.init();
    ASSERT_TRUE(offered.wait(20000)) << logs.text();
    // The next check is held up by the server.
    server.set("/versionData.json",
               {200, R"({"latestStableMac": 4.11, "latestBetaMac": 4.12})", "application/json", 3000});
    // Counted after the slow answer was put in place, so a request beyond this number is sure to
    // get the answer that is held back for three seconds.
    const int checks = server.hits("/versionData.json");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hits("/versionData.json") > checks; }, 20000));
    ASSERT_TRUE(download.isRequestPending());
    // A running check does not take back what the last one found; the offer stands until there is
    // a new answer.
    EXPECT_TRUE(download.status().offerBeta) << download.status().text;
    // Called with the check still open. The user's choice must go through to the install and not
    // be lost to the pending request or its late answer.
    download.startBetaSubversionDownload();
    ASSERT_TRUE(installed.wait(20000)) << logs.text();
    EXPECT_THAT(versionsFolderEntries(), ElementsAre("Mac 4.12 beta"));
}

TEST_F(AgentDownloadTest, DisableDropsTheAnswerOfADownloadInFlight) {
    publishVersions("4.12", "0");
    const std::string archive = archiveOf(4.12, BuildType::stable);
    publishBuild(stablePath, archive, updateKey().sign(archive));
    // Replaces the reply just published with the same archive held back by 300 ms, leaving time to
    // disable the download in between. The signature stays available, so a request for it would be
    // possible and would be counted.
    server.set(stablePath, {200, archive, "application/zip", 300});

    AgentDownload download(registry, farmSettings);
    QSignalSpy installed(&download, &AgentDownload::onNewInstall);
    download.init();
    // hits() counts a request when it arrives and served() when its answer has been sent. Between
    // the two the download is in flight, and that is where disable() is called.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hits(stablePath) == 1; }, 20000));
    download.disable();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.served(stablePath) == 1; }, 20000));
    QTest::qWait(200);  // time for a stray answer to arrive
    EXPECT_FALSE(logs.contains("Subversion 4.12 download finished"));
    // Asking for the signature is the step after the archive, so no request for it shows that the
    // late archive was not acted on.
    EXPECT_EQ(server.hits(stablePath + ".sig"), 0);
    EXPECT_THAT(versionsFolderEntries(), IsEmpty());
    EXPECT_EQ(installed.count(), 0);
    EXPECT_FALSE(download.timer().isActive());
}

TEST_F(AgentDownloadTest, UnwritableVersionsFolderMeansNoRequestAtAll) {
    platform::StubPlatform stub;
    // The stub knows the folder but reports it as not writable, so the real folder's permissions
    // need not be touched.
    stub.addDir(versionsFolder);
    stub.setWritable(versionsFolder, false);
    platform::setCurrent(&stub);
    AgentDownload download(registry, farmSettings);
    download.init();
    // The decision falls inside init(), so the stub can be taken away straight after it, before
    // any check could end the test early.
    platform::setCurrent(nullptr);
    EXPECT_TRUE(logs.contains(
        "Foregoing the upgrade process since the agent does not have write access to the versions folder"));
    EXPECT_FALSE(download.timer().isActive());
    EXPECT_FALSE(download.isRequestPending()) << "no request was made";
    // Not even the version data is asked for: knowing of a newer build is of no use if it cannot
    // be installed.
    EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
