/*
 * Turns the deployment file's JSON into a checked Deployment and holds the one in force for the
 * process. loadDeployment finds the path, reads and parses the file, and installs the result last,
 * so a file that fails a check leaves the current configuration in place. Reader does the member
 * checks and names the file and the member in its errors. A mutex guards the installed pointer,
 * and replaced configurations are kept so that references handed out by deployment() stay valid.
 */
#include "core/Deployment.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace vantorell {

// parseDeployment requires each of these names. FarmSettings::reset copies only names that also
// have a built-in default, so a name added here alone would be read but would not reach the farm
// settings.
const std::array<const char *, 15> WebValueNames = {
    "UpdateVersionsUrl", "UpdateNewsUrl", "PcStableUrl",      "PcBetaUrl",   "MacStableUrl",
    "MacBetaUrl",        "SupportEmailAddress", "UrlTos",     "UrlBilling",  "UrlSupportPortal",
    "UrlFacebook",       "UrlTwitter",    "UrlVimeo",         "UrlQtSource", "UrlLgplLicense"};

namespace {

using json = nlohmann::json;

// Checked access to the parsed document. The key is what is looked up, while `where` is the full
// path for the message, such as "urls" and "farm.urls".
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Being noreturn, it lets callers use the checked value straight after the test without an
    // else branch.
    [[noreturn]] void fail(const std::string &what) const {
        throw DeploymentError("Deployment file \"" + file_ + "\": " + what);
    }

    // The reference points into the document passed in, so it is valid only while that document
    // lives.
    const json &member(const json &object, const std::string &key, const std::string &where) const {
        auto it = object.find(key);
        if (it == object.end()) fail("member \"" + where + "\" is missing");
        return *it;
    }

    std::string text(const json &v, const std::string &where) const {
        if (!v.is_string()) fail("member \"" + where + "\" must be text");
        return v.get<std::string>();
    }

    std::string nonEmptyText(const json &v, const std::string &where) const {
        std::string s = text(v, where);
        if (s.empty()) fail("member \"" + where + "\" is empty");
        return s;
    }

    // The index goes into the path, so a bad third entry is reported as "farm.urls[2]". An empty
    // list passes here; parseDeployment refuses it for the primary hosts but accepts it for the
    // backup hosts.
    std::vector<std::string> hosts(const json &v, const std::string &where) const {
        if (!v.is_array()) fail("member \"" + where + "\" must be a list of host names");
        std::vector<std::string> out;
        for (size_t i = 0; i < v.size(); ++i) out.push_back(nonEmptyText(v[i], where + "[" + std::to_string(i) + "]"));
        return out;
    }

    std::vector<int> integers(const json &v, const std::string &where, long long low, long long high) const {
        if (!v.is_array()) fail("member \"" + where + "\" must be a list of integers");
        std::vector<int> out;
        for (size_t i = 0; i < v.size(); ++i) {
            const std::string at = where + "[" + std::to_string(i) + "]";
            if (!v[i].is_number_integer()) fail("member \"" + at + "\" must be an integer");
            // Unsigned values are capped at 2^62 before the conversion. 18446744073709551615 would
            // otherwise turn into -1; capped, it stays far above the limits used here and fails
            // the range check as too large.
            long long n = v[i].is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                          v[i].get<unsigned long long>(), 1ULL << 62))
                                                    : v[i].get<long long>();
            if (n < low || n > high)
                fail("member \"" + at + "\" must be between " + std::to_string(low) + " and " + std::to_string(high));
            // The narrowing loses nothing because the callers' upper limits, 1000000 and 65535,
            // fit an int.
            out.push_back(static_cast<int>(n));
        }
        return out;
    }

    // Looks only for the begin and end markers and does not decode the key, so a damaged body
    // passes this check.
    std::string pem(const json &v, const std::string &where) const {
        std::string s = text(v, where);
        if (s.find("-----BEGIN ") == std::string::npos || s.find("-----END ") == std::string::npos)
            fail("member \"" + where + "\" is not PEM text");
        return s;
    }

private:
    std::string file_;
};

// "/etc/a.json" gives "/etc", "/a.json" gives "/" and "a.json" gives an empty text.
std::string folderOf(const std::string &file) {
    auto slash = file.find_last_of('/');
    if (slash == std::string::npos) return {};
    return file.substr(0, slash == 0 ? 1 : slash);
}

// Guards the pointer below and the list of earlier configurations in setDeployment.
std::mutex installedMutex;
std::shared_ptr<const Deployment> installed;

}  // namespace

const std::string &Deployment::webValue(const std::string &name) const {
    auto it = web.find(name);
    if (it == web.end()) throw DeploymentError("Deployment has no web value \"" + name + "\"");
    return it->second;
}

std::string deploymentPath(const platform::Platform &p) {
    // A variable that is set but empty counts as not set.
    if (auto env = p.env("VANTORELL_DEPLOYMENT"); env && !env->empty()) return *env;
    const std::string programFolder = p.dirName(p.programPath());
    return p.joinPath(p.joinPath(programFolder, "resources"), "deployment.json");
}

Deployment parseDeployment(const std::string &jsonText, const std::string &file) {
    Reader r(file);
    // The false turns off the parser's exceptions; bad syntax comes back as a discarded value,
    // which is then reported with the file name like other faults.
    json doc = json::parse(jsonText, nullptr, false);
    if (doc.is_discarded()) r.fail("not valid JSON");
    if (!doc.is_object()) r.fail("not a JSON object");

    Deployment d;
    d.file = file;

    const json &farm = r.member(doc, "farm", "farm");
    if (!farm.is_object()) r.fail("member \"farm\" must be an object");
    d.farm.urls = r.hosts(r.member(farm, "urls", "farm.urls"), "farm.urls");
    d.farm.weights = r.integers(r.member(farm, "weights", "farm.weights"), "farm.weights", 0, 1000000);
    d.farm.backupUrls = r.hosts(r.member(farm, "backupUrls", "farm.backupUrls"), "farm.backupUrls");
    d.farm.ports = r.integers(r.member(farm, "ports", "farm.ports"), "farm.ports", 1, 65535);
    if (d.farm.urls.empty()) r.fail("member \"farm.urls\" names no host");
    // Weights belong to hosts by position, so the two lists must be equally long: three hosts with
    // two weights are refused.
    if (d.farm.weights.size() != d.farm.urls.size())
        r.fail("member \"farm.weights\" must hold one weight per host of \"farm.urls\"");
    if (d.farm.ports.empty()) r.fail("member \"farm.ports\" names no port");

    d.farmPublicKey = r.pem(r.member(doc, "farmPublicKey", "farmPublicKey"), "farmPublicKey");

    d.staticLinkKey = r.text(r.member(doc, "staticLinkKey", "staticLinkKey"), "staticLinkKey");
    // size() counts bytes; the printable ASCII test that follows ensures that bytes and characters
    // are the same. The message gives the length, not the key.
    if (d.staticLinkKey.size() != 32)
        r.fail("member \"staticLinkKey\" must be 32 characters, not " + std::to_string(d.staticLinkKey.size()));
    for (unsigned char c : d.staticLinkKey)
        if (c < 0x20 || c > 0x7e) r.fail("member \"staticLinkKey\" must be printable ASCII");

    const json &web = r.member(doc, "web", "web");
    if (!web.is_object()) r.fail("member \"web\" must be an object");
    for (const char *name : WebValueNames) {
        const std::string where = std::string("web.") + name;
        // Unlike a host name, a web value may be an empty text; only a missing member or another
        // type is refused. Members of "web" outside the list are ignored.
        d.web[name] = r.text(r.member(web, name, where), where);
    }

    // An explicit null is treated like an absent member.
    if (auto it = doc.find("updatePublicKey"); it != doc.end() && !it->is_null())
        d.updatePublicKey = r.pem(*it, "updatePublicKey");
    if (auto it = doc.find("caBundle"); it != doc.end() && !it->is_null()) {
        std::string path = r.nonEmptyText(*it, "caBundle");
        // With the file "/opt/a/deployment.json", "ca.pem" becomes "/opt/a/ca.pem"; with the file
        // in the root folder it becomes "/ca.pem", without a doubled slash.
        if (path.front() != '/') {
            const std::string folder = folderOf(file);
            if (!folder.empty()) path = (folder == "/" ? folder : folder + "/") + path;
        }
        d.caBundle = path;
    }
    return d;
}

Deployment readDeployment(const std::string &file, const platform::Platform &p) {
    auto text = p.readFile(file);
    if (!text) throw DeploymentError("Deployment file \"" + file + "\": cannot be read");
    return parseDeployment(*text, file);
}

const Deployment &loadDeployment() {
    setDeployment(readDeployment(deploymentPath()));
    return deployment();
}

const Deployment &deployment() {
    std::lock_guard<std::mutex> g(installedMutex);
    if (!installed) throw DeploymentError("The deployment configuration has not been loaded");
    // The reference is used after the lock is released, which works because setDeployment keeps
    // replaced objects alive.
    return *installed;
}

void setDeployment(Deployment d) {
    // Built before the lock is taken, so the mutex is held only for the swap.
    auto fresh = std::make_shared<const Deployment>(std::move(d));
    std::lock_guard<std::mutex> g(installedMutex);
    // Earlier configurations stay alive: callers hold references to them.
    static std::vector<std::shared_ptr<const Deployment>> previous;
    if (installed) previous.push_back(installed);
    installed = std::move(fresh);
}

}  // namespace vantorell
