// The deployment configuration: the sample file loads, and every kind of
// fault is refused with a message naming the file and the fault.
#include "core/Deployment.h"
#include "core/platform/stub/StubPlatform.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>

using namespace vantorell;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string Key = "0123456789abcdefghijklmnopqrstuv";

json validDocument() {
    json web = json::object();
    for (const char *name : WebValueNames) web[name] = std::string("https://example.com/") + name;
    return json{{"farm",
                 {{"urls", {"farm-a.example", "farm-b.example"}},
                  {"weights", {1, 2}},
                  {"backupUrls", {"backup.example"}},
                  {"ports", {48781, 443}}}},
                {"farmPublicKey", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
                {"staticLinkKey", Key},
                {"web", web}};
}

TEST(Deployment, SampleFileLoads) {
    const std::string file = testutil::sourceDir().toStdString() + "/resources/deployment.example.json";
    Deployment d = readDeployment(file, platform::current());
    EXPECT_EQ(d.file, file);
    EXPECT_EQ(d.farm.ports, (std::vector<int>{48781, 443}));
    EXPECT_EQ(d.farm.urls.size(), 2u);
    EXPECT_EQ(d.farm.weights, (std::vector<int>{1, 1}));
    EXPECT_EQ(d.farm.backupUrls.size(), 2u);
    EXPECT_EQ(d.staticLinkKey.size(), 32u);
    EXPECT_EQ(d.web.size(), WebValueNames.size());
    EXPECT_FALSE(d.updatePublicKey);
    EXPECT_FALSE(d.caBundle);
}

TEST(Deployment, ReadsEveryMember) {
    json doc = validDocument();
    doc["updatePublicKey"] = "-----BEGIN PUBLIC KEY-----\nBBBB\n-----END PUBLIC KEY-----\n";
    doc["caBundle"] = "certs/ca.pem";
    Deployment d = parseDeployment(doc.dump(), "/etc/vantorell/deployment.json");
    EXPECT_EQ(d.farm.urls, (std::vector<std::string>{"farm-a.example", "farm-b.example"}));
    EXPECT_EQ(d.farm.weights, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.farm.backupUrls, (std::vector<std::string>{"backup.example"}));
    EXPECT_EQ(d.farm.ports, (std::vector<int>{48781, 443}));
    EXPECT_THAT(d.farmPublicKey, HasSubstr("AAAA"));
    EXPECT_EQ(d.staticLinkKey, Key);
    EXPECT_EQ(d.webValue("UrlTos"), "https://example.com/UrlTos");
    EXPECT_EQ(d.webValue("UpdateVersionsUrl"), "https://example.com/UpdateVersionsUrl");
    EXPECT_THROW(d.webValue("NoSuchValue"), DeploymentError);
    ASSERT_TRUE(d.updatePublicKey);
    EXPECT_THAT(*d.updatePublicKey, HasSubstr("BBBB"));
    EXPECT_EQ(d.caBundle, std::optional<std::string>("/etc/vantorell/certs/ca.pem")) << "relative to the file";

    doc["web"]["UrlVersions/Maya"] = "https://example.com/maya-versions";
    EXPECT_EQ(parseDeployment(doc.dump(), "/x/d.json").webValue("UrlVersions/Maya"), "https://example.com/maya-versions")
        << "further web addresses are optional extras";
    doc["web"]["UrlVersions/Maya"] = 7;
    EXPECT_THROW(parseDeployment(doc.dump(), "/x/d.json"), DeploymentError) << "but must be text";
    doc["web"].erase("UrlVersions/Maya");

    doc["caBundle"] = "/usr/share/ca.pem";
    EXPECT_EQ(parseDeployment(doc.dump(), "/x/d.json").caBundle, std::optional<std::string>("/usr/share/ca.pem"));
}

struct Fault {
    const char *name;
    std::function<void(json &)> damage;
    std::string expect;  // part of the message
};
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class DeploymentFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(DeploymentFaults, AreRefusedNamingFileAndFault) {
    json doc = validDocument();
    GetParam().damage(doc);
    try {
        parseDeployment(doc.dump(), "/etc/v/deployment.json");
        FAIL() << "accepted";
    } catch (const DeploymentError &e) {
        EXPECT_THAT(e.what(), HasSubstr("\"/etc/v/deployment.json\""));
        EXPECT_THAT(e.what(), HasSubstr(GetParam().expect));
        EXPECT_THAT(e.what(), Not(HasSubstr("0123456789abcdef"))) << "the key is never quoted";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeploymentFaults,
    ::testing::Values(
        Fault{"NoFarm", [](json &d) { d.erase("farm"); }, "\"farm\" is missing"},
        Fault{"FarmNotObject", [](json &d) { d["farm"] = 3; }, "\"farm\" must be an object"},
        Fault{"NoPorts", [](json &d) { d["farm"].erase("ports"); }, "\"farm.ports\" is missing"},
        Fault{"PortsNotList", [](json &d) { d["farm"]["ports"] = "48781"; }, "\"farm.ports\" must be a list"},
        Fault{"PortNotInteger", [](json &d) { d["farm"]["ports"][1] = 443.5; }, "\"farm.ports[1]\" must be an integer"},
        Fault{"PortZero", [](json &d) { d["farm"]["ports"][0] = 0; }, "\"farm.ports[0]\" must be between 1 and 65535"},
        Fault{"PortTooHigh", [](json &d) { d["farm"]["ports"][0] = 65536; }, "between 1 and 65535"},
        Fault{"PortHuge", [](json &d) { d["farm"]["ports"][0] = 18446744073709551615ULL; }, "between 1 and 65535"},
        Fault{"NoPortAtAll", [](json &d) { d["farm"]["ports"] = json::array(); }, "names no port"},
        Fault{"NoHost", [](json &d) { d["farm"]["urls"] = json::array(); d["farm"]["weights"] = json::array(); },
              "names no host"},
        Fault{"HostNotText", [](json &d) { d["farm"]["urls"][0] = 1; }, "\"farm.urls[0]\" must be text"},
        Fault{"EmptyBackupHost", [](json &d) { d["farm"]["backupUrls"][0] = ""; }, "\"farm.backupUrls[0]\" is empty"},
        Fault{"WeightCountDiffers", [](json &d) { d["farm"]["weights"] = {1}; }, "one weight per host"},
        Fault{"NegativeWeight", [](json &d) { d["farm"]["weights"][0] = -1; }, "\"farm.weights[0]\""},
        Fault{"NoPublicKey", [](json &d) { d.erase("farmPublicKey"); }, "\"farmPublicKey\" is missing"},
        Fault{"PublicKeyNotPem", [](json &d) { d["farmPublicKey"] = "AAAA"; }, "\"farmPublicKey\" is not PEM"},
        Fault{"NoLinkKey", [](json &d) { d.erase("staticLinkKey"); }, "\"staticLinkKey\" is missing"},
        Fault{"LinkKeyShort", [](json &d) { d["staticLinkKey"] = Key.substr(0, 31); }, "must be 32 characters, not 31"},
        Fault{"LinkKeyLong", [](json &d) { d["staticLinkKey"] = Key + "w"; }, "must be 32 characters, not 33"},
        Fault{"LinkKeyNotText", [](json &d) { d["staticLinkKey"] = 12; }, "\"staticLinkKey\" must be text"},
        Fault{"LinkKeyControlCharacter", [](json &d) { d["staticLinkKey"] = Key.substr(0, 31) + "\t"; },
              "printable ASCII"},
        Fault{"NoWeb", [](json &d) { d.erase("web"); }, "\"web\" is missing"},
        Fault{"WebValueMissing", [](json &d) { d["web"].erase("UrlLgplLicense"); }, "\"web.UrlLgplLicense\" is missing"},
        Fault{"WebValueNotText", [](json &d) { d["web"]["UrlTos"] = json::array(); }, "\"web.UrlTos\" must be text"},
        Fault{"UpdateKeyNotPem", [](json &d) { d["updatePublicKey"] = "x"; }, "\"updatePublicKey\" is not PEM"},
        Fault{"CaBundleNotText", [](json &d) { d["caBundle"] = true; }, "\"caBundle\" must be text"},
        Fault{"TopLevelNotObject", [](json &d) { d = json::array({1}); }, "not a JSON object"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Deployment, BrokenOrMissingFile) {
    EXPECT_THROW(
        {
            try {
                parseDeployment("{\"farm\": ", "/a/deployment.json");
            } catch (const DeploymentError &e) {
                EXPECT_THAT(e.what(), HasSubstr("\"/a/deployment.json\": not valid JSON"));
                throw;
            }
        },
        DeploymentError);
    platform::StubPlatform p;
    try {
        readDeployment("/nowhere/deployment.json", p);
        FAIL() << "read a missing file";
    } catch (const DeploymentError &e) {
        EXPECT_THAT(e.what(), HasSubstr("\"/nowhere/deployment.json\": cannot be read"));
    }
}

TEST(Deployment, WhereTheFileIs) {
    platform::StubPlatform p;
    p.program = "/opt/vantorell/vantorell-agent";
    EXPECT_EQ(deploymentPath(p), "/opt/vantorell/resources/deployment.json");
    p.setEnv("VANTORELL_DEPLOYMENT", "");
    EXPECT_EQ(deploymentPath(p), "/opt/vantorell/resources/deployment.json") << "empty means unset";
    p.setEnv("VANTORELL_DEPLOYMENT", "/etc/vantorell.json");
    EXPECT_EQ(deploymentPath(p), "/etc/vantorell.json");
}

TEST(Deployment, LoadInstallsTheProcessWideConfiguration) {
    testutil::TempDir dir;
    const QString file = dir.file("d.json");
    json doc = validDocument();
    doc["farm"]["ports"] = {443};
    testutil::writeFile(file, doc.dump());
    const char *old = std::getenv("VANTORELL_DEPLOYMENT");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("VANTORELL_DEPLOYMENT", file.toStdString().c_str(), 1);
    const Deployment &loaded = loadDeployment();
    if (saved) setenv("VANTORELL_DEPLOYMENT", saved->c_str(), 1);
    else unsetenv("VANTORELL_DEPLOYMENT");

    EXPECT_EQ(&loaded, &deployment());
    EXPECT_EQ(deployment().farm.ports, (std::vector<int>{443}));
    EXPECT_EQ(deployment().file, file.toStdString());

    Deployment other = deployment();
    other.farm.ports = {48781};
    setDeployment(other);
    EXPECT_EQ(loaded.farm.ports, (std::vector<int>{443})) << "an earlier reference stays valid";
    EXPECT_EQ(deployment().farm.ports, (std::vector<int>{48781}));
}

}  // namespace
