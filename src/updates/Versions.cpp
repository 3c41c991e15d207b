/*
 * Turns build numbers and types into text and back, and keeps the registry of installed builds
 * that start-up chooses from. discover_subversions fills the registry from the versions folder,
 * letting a build's own JSON file overrule its folder name, and sorts it. start_up_hand_over then
 * picks the build to run, and prune_old_subversions deletes surplus ones; both rely on the
 * newest-first order that sort_subversions makes. A change to the list has to end in a publish,
 * because other threads see the published copy and not the list itself.
 */
#include "updates/Versions.h"

#include "common/Vantorell.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vantorell {

// Folder names are written and checked with this form, so changing the format would make
// discover_subversions delete folders named the old way.
std::string numberToString(double number) { return fmt::format("{:3.2f}", number); }

std::string shortNumber(double number) {
    std::string s = fmt::format("{}", number);
    // A whole number may come out without a point, so 4 becomes "4.0". A form with an exponent is
    // left as it is, and so are infinity and NaN.
    if (std::isfinite(number) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

int order_value(BuildType type) { return static_cast<int>(type); }

std::string path_element(BuildType type) {
    switch (type) {
    case BuildType::hot: return " hot";
    case BuildType::beta: return " beta";
    case BuildType::stable: return "";
    }
    // Reached when an integer outside 0 to 2 was cast to BuildType; the switch has no default, so
    // a compiler can still warn about a type added later.
    throw VersionError("Not a build type: " + std::to_string(static_cast<int>(type)));
}

std::string name(BuildType type) {
    switch (type) {
    case BuildType::hot: return "hot";
    case BuildType::beta: return "beta";
    case BuildType::stable: return "stable";
    }
    throw VersionError("Not a build type: " + std::to_string(static_cast<int>(type)));
}

std::optional<BuildType> from_str(const std::string &text) {
    for (BuildType t : {BuildType::hot, BuildType::beta, BuildType::stable})
        if (name(t) == text) return t;
    return std::nullopt;
}

namespace {

void checkNumberAndType(double number, BuildType type) {
    if (!std::isfinite(number)) throw VersionError("Version number is not a real number");
    // An enum class can hold any value of its underlying type, so the range is checked here before
    // name or path_element meets it.
    if (order_value(type) < 0 || order_value(type) > 2)
        throw VersionError("Not a build type: " + std::to_string(order_value(type)));
}

}  // namespace

BuildVersion::BuildVersion(double n, BuildType t) : number(n), build_type(t) { checkNumberAndType(n, t); }

std::string BuildVersion::toString() const {
    return fmt::format("BuildVersion(number={}, build_type={})", shortNumber(number), name(build_type));
}

Subversion::Subversion(double n, BuildType t, std::string p) : number(n), build_type(t), path(std::move(p)) {
    // The members are already set at this point, but a throw from the constructor means that no
    // object with a bad number or type comes into being.
    checkNumberAndType(n, t);
    // Tests the member, because the parameter p has been moved from.
    if (path.empty()) throw VersionError("A subversion needs its folder");
}

std::string Subversion::toString() const {
    return fmt::format("Subversion(number={}, build_type={}, path={})", shortNumber(number), name(build_type), path);
}

// Sets both optionals together, so that number and text are present or absent as a pair.
void Version::setNumber(double n) {
    number = n;
    string = numberToString(n);
}

Versions::Versions() : localNumber(LocalVersionNumber), localString(numberToString(LocalVersionNumber)) {
    stable.isStable = true;
    beta.isStable = false;
    // Comes after localString is initialised, since setPlatform builds localFullString from it.
    setPlatform(platform::current().isMac());
}

void Versions::setLocalNumber(double number) {
    localNumber = number;
    localString = numberToString(number);
    // The platform family is not stored by itself; it is read back from the "Mac" at the start of
    // the old full string. With 4.12 set, "Mac 4.11" becomes "Mac 4.12". localString has to be
    // renewed first.
    setPlatform(localFullString.rfind("Mac", 0) == 0);
}

void Versions::setPlatform(bool isMac) { localFullString = std::string(isMac ? "Mac" : "PC") + " " + localString; }

void Versions::sort_subversions() {
    // Two entries equal in number and type keep their earlier order, which after discovery is that
    // of their folder names. The comparison needs numbers that are not NaN, which the Subversion
    // constructor ensures.
    std::stable_sort(subversions.begin(), subversions.end(), [](const Subversion &a, const Subversion &b) {
        if (a.number != b.number) return a.number > b.number;
        return order_value(a.build_type) > order_value(b.build_type);
    });
    publish_subversions();
}

void Versions::publish_subversions() {
    // Stores a fresh immutable copy instead of changing the old one, so a reader that has already
    // loaded the old pointer can finish with it undisturbed.
    std::atomic_store(&published_, std::make_shared<const std::vector<Subversion>>(subversions));
}

// The loaded pointer keeps the vector alive while it is copied. It is never null, because
// published_ starts out with an empty vector.
std::vector<Subversion> Versions::published_subversions() const { return *std::atomic_load(&published_); }

// A beta number that is absent or 0 counts as no beta at all.
bool Versions::isNewerBetaAvailable() const { return beta.number && *beta.number != 0.0 && localNumber < *beta.number; }

std::string Versions::subversion_summary() const { return subversion_summary(subversions); }

std::string Versions::subversion_summary(const std::vector<Subversion> &list) {
    if (list.empty()) return "None";
    std::string out;
    for (const auto &s : list) {
        if (!out.empty()) out += ", ";
        out += shortNumber(s.number) + path_element(s.build_type);
    }
    return out;
}

void Versions::setDownloadUrls(const std::string &stableUrl, const std::string &betaUrl) {
    stable.downloadUrl = stableUrl;
    beta.downloadUrl = betaUrl;
}

std::pair<std::string, std::string> downloadUrlSettings(bool isMac) {
    if (isMac) return {"MacStableUrl", "MacBetaUrl"};
    return {"PcStableUrl", "PcBetaUrl"};
}

std::string platformName(const platform::Platform &p) { return p.isMac() ? "Mac" : "PC"; }

std::string appFullFileName(const platform::Platform &p) {
    return p.isMac() ? "Vantorell Agent.app" : "Vantorell Agent.exe";
}

std::string buildVersionFilePath(const platform::Platform &p, const std::string &folder) {
    if (p.isPc()) return p.joinPath(folder, "build_version.json");
    std::string resources = p.joinPath(p.joinPath(p.joinPath(folder, "Vantorell Agent.app"), "Contents"), "Resources");
    return p.joinPath(resources, "build_version.json");
}

// Has to stay the counterpart of the parsing in discover_subversions: 4.1 as a beta on Windows
// gives "PC 4.10 beta", while "PC 4.1 beta" would be deleted there.
std::string subversionFolderName(const platform::Platform &p, double number, BuildType type) {
    return platformName(p) + " " + numberToString(number) + path_element(type);
}

std::string build_version_json(const BuildVersion &v) {
    nlohmann::json j;  // std::map underneath: keys come out sorted
    j["number"] = v.number;
    j["build_type"] = name(v.build_type);
    // The library writes a whole double with its fraction, 5.0 and not 5, which the floating-point
    // check in input_build_version_file depends on.
    return j.dump(2);
}

std::optional<BuildVersion> input_build_version_file(const std::string &folder, const platform::Platform &p) {
    auto text = p.readFile(buildVersionFilePath(p, folder));
    if (!text) return std::nullopt;
    // The last argument turns exceptions off, so text that is not JSON gives a discarded value
    // instead of a throw.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto type = j.find("build_type");
    auto number = j.find("number");
    if (type == j.end() || number == j.end() || !type->is_string() || !number->is_number_float()) return std::nullopt;
    auto buildType = from_str(type->get<std::string>());
    double n = number->get<double>();
    // Checked before the construction below, since BuildVersion throws on a number that is not
    // finite and this function reports faults by returning nothing.
    if (!buildType || !std::isfinite(n)) return std::nullopt;
    return BuildVersion(n, *buildType);
}

std::optional<BuildVersion> own_build_version(const std::string &programFolder, const platform::Platform &p) {
    if (programFolder.empty()) return std::nullopt;
    if (p.isPc()) return input_build_version_file(programFolder, p);
    const std::string contents = p.dirName(programFolder);
    const std::string bundle = p.dirName(contents);
    // All three folder names must fit, so a program started from some other place is not credited
    // with a nearby version file.
    if (p.baseName(programFolder) != "MacOS" || p.baseName(contents) != "Contents" ||
        p.baseName(bundle) != appFullFileName(p))
        return std::nullopt;
    // Passes the folder that holds the bundle, because buildVersionFilePath adds "Vantorell
    // Agent.app" itself: a program in "/v/Vantorell Agent.app/Contents/MacOS" leads to "/v".
    return input_build_version_file(p.dirName(bundle), p);
}

int write_dist_build_version(const std::vector<std::string> &args, const std::string &distParent,
                             platform::Platform &p) {
    std::optional<BuildType> type;
    // No argument, several arguments and an unknown type all leave the type absent and share the
    // message below.
    if (args.size() == 1) type = from_str(args[0]);
    if (!type) {
        std::fputs("Invalid version script call: must specify a build type.\n", stderr);
        return 1;
    }
    std::string dist = p.joinPath(distParent, "dist");
    std::string folder = p.isPc() ? p.joinPath(dist, "Vantorell Agent") : dist;
    std::string file = buildVersionFilePath(p, folder);
    // The folders must exist before the file is written. A failure of either step throws, while 1
    // is returned for a bad call only.
    if (!p.makeDirs(p.dirName(file)) || !p.writeFile(file, build_version_json(BuildVersion(LocalVersionNumber, *type))))
        throw VersionError("Unable to write \"" + file + "\"");
    return 0;
}

namespace {

// The text as a number whose two-decimal form is exactly that text.
std::optional<double> canonicalNumber(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    double n = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed, so "4.12x" fails here.
    if (end != text.c_str() + text.size() || !std::isfinite(n)) return std::nullopt;
    // Printing the number again gives each value a single accepted spelling: "4.12" passes, while
    // "4.1", "4.120" and "04.12" do not.
    if (numberToString(n) != text) return std::nullopt;
    return n;
}

void deleteMisformedFolder(platform::Platform &p, const std::string &path) {
    log(fmt::format("Deleting incorrectly formatted subversion folder \"{}\"", path));
    // A folder that cannot be deleted is logged and not thrown, so the scan goes on with the next
    // one.
    if (!p.removeTree(path)) log(fmt::format("Unable to delete \"{}\"", path));
}

bool endsWith(const std::string &s, const std::string &suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Appends to the registry without clearing it, so it expects an empty list; a second call would
// enter the builds twice. A versions folder that cannot be listed throws before anything is
// deleted.
void discover_subversions(Versions &registry, const std::string &versionsFolder, platform::Platform &p) {
    auto entries = p.listDir(versionsFolder);
    if (!entries) throw VersionError("Unable to list the versions folder \"" + versionsFolder + "\"");
    std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) { return a.name < b.name; });

    const std::string prefix = platformName(p) + " ";
    for (const auto &entry : *entries) {
        // Loose files in the versions folder are neither read nor deleted.
        if (!entry.isDir) continue;
        const std::string path = p.joinPath(versionsFolder, entry.name);
        // A folder of the other platform family fails this test too: "Mac 4.12" is deleted on
        // Windows.
        if (entry.name.compare(0, prefix.size(), prefix) != 0) {
            deleteMisformedFolder(p, path);
            continue;
        }
        std::string rest = entry.name.substr(prefix.size());
        // A build that cannot run would be handed over to at every start and fail.
        const bool hasProgram =
            p.isExecutableFile(actual_executable_pathname(Subversion(0, BuildType::stable, path), p));
        // For "4.12 beta" the hot suffix does not fit, the beta suffix is cut, and "4.12" is
        // accepted as a beta. Stable has an empty suffix, so it takes the rest as it stands.
        bool added = false;
        // A suffix once cut stays cut for the types tried after it.
        for (BuildType type : {BuildType::hot, BuildType::beta, BuildType::stable}) {
            const std::string suffix = path_element(type);
            if (!suffix.empty()) {
                if (!endsWith(rest, suffix)) continue;
                rest.resize(rest.size() - suffix.size());
            }
            auto number = canonicalNumber(rest);
            if (number && hasProgram) {
                // The build states what it is; a folder name that disagrees
                // would have the agent hand over to itself at every start.
                BuildType ownType = type;
                // Without a readable version file the number and type from the folder name stand.
                if (const auto own = input_build_version_file(path, p)) {
                    if (own->number != *number || own->build_type != type)
                        log(fmt::format("Subversion folder \"{}\" holds build {} {}; taking the build's own version",
                                        path, numberToString(own->number), name(own->build_type)));
                    number = own->number;
                    ownType = own->build_type;
                }
                registry.subversions.emplace_back(*number, ownType, path);
                added = true;
                break;
            }
        }
        // Covers a malformed number as well as a missing program.
        if (!added) deleteMisformedFolder(p, path);
    }
    // Sorting also publishes, so other threads see the complete list and not one half filled.
    registry.sort_subversions();
    log(fmt::format("Installed subversions: {}", registry.subversion_summary()));
}

std::optional<Subversion> get_preferred_subversion(const Versions &registry) {
    // The first match is the newest only because the list is sorted. With 4.11 running and 4.13
    // hot, 4.12 stable and 4.12 beta installed, 4.12 stable is chosen. An equal number is not
    // enough.
    for (const auto &s : registry.subversions)
        if (s.build_type != BuildType::hot && s.number > registry.localNumber) return s;
    return std::nullopt;
}

std::optional<Subversion> start_up_hand_over(const Versions &registry, const std::string &runningProgram,
                                             bool handedOver, const platform::Platform &p) {
    const auto preferred = get_preferred_subversion(registry);
    if (!preferred) return std::nullopt;
    const std::string target = actual_executable_pathname(*preferred, p);
    if (handedOver) {
        log(fmt::format("This start already handed over once: not handing over to \"{}\" again", target));
        return std::nullopt;
    }
    std::error_code ec;
    // Equal text settles the plain case; equivalent also recognises one file reached by two paths,
    // such as through a link. With the error code, a path that cannot be examined counts as
    // different instead of throwing.
    if (target == runningProgram || std::filesystem::equivalent(target, runningProgram, ec)) {
        log(fmt::format("The preferred subversion \"{}\" is the program already running: not handing over", target));
        return std::nullopt;
    }
    return preferred;
}

std::string actual_executable_pathname(const Subversion &subversion, const platform::Platform &p) {
    if (p.isPc()) return p.joinPath(subversion.path, "Vantorell Agent.exe");
    std::string path = p.joinPath(subversion.path, "Vantorell Agent.app");
    for (const char *element : {"Contents", "MacOS", "Vantorell Agent"}) path = p.joinPath(path, element);
    return path;
}

void prune_old_subversions(Versions &registry, int maxStableCount, platform::Platform &p) {
    int retainedStable = 0;
    std::vector<Subversion> kept;
    for (const auto &s : registry.subversions) {
        const bool stable = s.build_type == BuildType::stable;
        // Needs the newest-first order, where a count of 0 means no stable build has been kept
        // yet. With a maximum of 1, the list 4.13 hot, 4.12 stable, 4.12 beta, 4.11 stable keeps
        // its first two. With a maximum of 0 the count stays 0, so the beta and hot builds all
        // stay.
        if ((stable && retainedStable < maxStableCount) || (!stable && retainedStable == 0)) {
            if (stable) ++retainedStable;
            kept.push_back(s);
            continue;
        }
        log(fmt::format("Deleting old {}", s.toString()));
        // The build leaves the list even if its folder could not be deleted.
        if (!p.removeTree(s.path)) log(fmt::format("Unable to delete \"{}\"", s.path));
    }
    registry.subversions = std::move(kept);
    // The kept entries retain their order, so publishing is enough and no new sort is needed.
    registry.publish_subversions();
}

namespace {

bool keepsItsPermissions(const std::string &fileName) {
    for (const char *ext : {".zip", ".ico", ".png", ".pem"})
        if (endsWith(fileName, ext)) return true;
    return false;
}

bool makeExecutableBelow(platform::Platform &p, const std::string &folder) {
    auto entries = p.listDir(folder);
    if (!entries) return false;
    for (const auto &e : *entries) {
        const std::string path = p.joinPath(folder, e.name);
        // Tested before isDir, so a link to a folder cannot lead the recursion out of the bundle
        // or round in a circle.
        if (e.isSymlink) continue;
        if (e.isDir) {
            if (!makeExecutableBelow(p, path)) return false;
        } else if (!keepsItsPermissions(e.name)) {
            // Stops at the first failure; files already changed keep their new permission.
            if (p.runCommand("chmod", {"+x", path}) != 0) return false;
        }
    }
    return true;
}

}  // namespace

bool correct_mac_subversion_after_unzip(const std::string &folder, platform::Platform &p) {
    if (!p.isMac()) throw VersionError("correct_mac_subversion_after_unzip is for the macOS family only");
    const std::string inner = p.joinPath(p.joinPath(p.joinPath(folder, "Vantorell Agent.app"), "Contents"), "MacOS");
    if (!p.isDir(inner)) return true;
    return makeExecutableBelow(p, inner);
}

}  // namespace vantorell
