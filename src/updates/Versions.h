#pragma once
// Version numbers, build types, the build version file and the registry of
// the running build and the installed subversions (newer builds unpacked
// beside the base installation, one folder each in the versions folder).
#include "common/Error.h"
#include "core/platform/Platform.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class VersionError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "VersionError"; }
};

// The running build's own number.
constexpr double LocalVersionNumber = 4.11;

// Two decimals, at least three characters: 4.1 -> "4.10", 10 -> "10.00".
std::string numberToString(double number);
// Shortest decimal form, as in log lines: 4.10 -> "4.1".
std::string shortNumber(double number);

enum class BuildType { hot = 0, beta = 1, stable = 2 };

// Order value: hot 0, beta 1, stable 2.
int order_value(BuildType type);
// What the type puts behind the number in a folder name: " hot", " beta", "".
std::string path_element(BuildType type);
// "hot", "beta" or "stable".
std::string name(BuildType type);
// The type whose name is exactly the text.
std::optional<BuildType> from_str(const std::string &text);

// What a build says of itself in "build_version.json".
struct BuildVersion {
    double number;
    BuildType build_type;
    // Refuses a number that is not finite or a type that is not one of the three.
    BuildVersion(double number, BuildType build_type);
    std::string toString() const;  // "BuildVersion(number=4.12, build_type=beta)"
    bool operator==(const BuildVersion &o) const { return number == o.number && build_type == o.build_type; }
};

// An installed build in the versions folder.
struct Subversion {
    double number;
    BuildType build_type;
    std::string path;  // folder of the installed build
    // Refuses what BuildVersion refuses, and an empty path.
    Subversion(double number, BuildType build_type, std::string path);
    std::string toString() const;  // "Subversion(number=4.12, build_type=beta, path=...)"
    bool operator==(const Subversion &o) const {
        return number == o.number && build_type == o.build_type && path == o.path;
    }
};

// A version announced by the maker's web server.
struct Version {
    std::optional<double> number;       // absent until known
    std::optional<std::string> string;  // its text form, absent until known
    bool isStable = true;
    std::string downloadUrl;
    void setNumber(double n);
};

class Versions {
public:
    Versions();

    bool isBase = true;
    std::vector<Subversion> subversions;  // kept newest first
    double localNumber;
    std::string localString;
    std::string localFullString;  // "PC 4.11", "Mac 4.11"
    Version stable;
    Version beta;

    // Number descending, then build type order descending: for one number
    // stable before beta before hot.
    void sort_subversions();
    bool isNewerBetaAvailable() const;
    // "4.12 beta, 4.11", or "None".
    std::string subversion_summary() const;
    static std::string subversion_summary(const std::vector<Subversion> &list);

    // The list as other threads (the tractor) may read it: a copy taken at
    // every change, which ends in sort_subversions or publish_subversions.
    void publish_subversions();
    std::vector<Subversion> published_subversions() const;

    // The download addresses come from the farm settings when the registry is
    // set up at start-up ("PcStableUrl"/"PcBetaUrl" or "MacStableUrl"/"MacBetaUrl",
    // see downloadUrlSettings); later refreshes do not reach them.
    void setDownloadUrls(const std::string &stableUrl, const std::string &betaUrl);
    // Recomputes localFullString for the platform family.
    void setPlatform(bool isMac);
    // The running build's number, with its text forms.
    void setLocalNumber(double number);

private:
    std::shared_ptr<const std::vector<Subversion>> published_ = std::make_shared<const std::vector<Subversion>>();
};

// Names of the farm settings holding the stable and beta download addresses.
std::pair<std::string, std::string> downloadUrlSettings(bool isMac);

// "PC" or "Mac".
std::string platformName(const platform::Platform &p);
// "Vantorell Agent.exe" or "Vantorell Agent.app".
std::string appFullFileName(const platform::Platform &p);
// Where a build keeps "build_version.json": Windows beside the program,
// macOS in "Vantorell Agent.app/Contents/Resources".
std::string buildVersionFilePath(const platform::Platform &p, const std::string &folder);
// Name of a subversion's folder: "PC 4.12 beta".
std::string subversionFolderName(const platform::Platform &p, double number, BuildType type);

// The file's text: keys sorted, two-blank indent.
std::string build_version_json(const BuildVersion &v);
// Reads the build version file of the build in the folder; absent on any fault
// (missing or unreadable file, not JSON, a missing member, an unknown type,
// a number that is not a real number: 5 is refused, 5.0 accepted).
std::optional<BuildVersion> input_build_version_file(const std::string &folder,
                                                     const platform::Platform &p = platform::current());

// The build version file of the build the running program belongs to: beside
// the program on Windows; on the macOS family when the program lies in
// "Vantorell Agent.app/Contents/MacOS", in that bundle's "Contents/Resources".
// Absent for a program outside such a build (a development build).
std::optional<BuildVersion> own_build_version(const std::string &programFolder,
                                              const platform::Platform &p = platform::current());

// The build-time step: writes this source's own number with the named type to
// "dist" below distParent ("dist/Vantorell Agent/build_version.json" for the
// Windows family, "dist/Vantorell Agent.app/Contents/Resources/build_version.json"
// for the macOS family). Returns 0, or 1 after writing
// "Invalid version script call: must specify a build type." to stderr.
int write_dist_build_version(const std::vector<std::string> &args, const std::string &distParent,
                             platform::Platform &p = platform::current());

// Start-up: reads the versions folder into the registry. Folders whose name
// is not "<platform> <number with two decimals><type suffix>" or that lack the
// program are deleted and logged; then the list is sorted and summarised.
void discover_subversions(Versions &registry, const std::string &versionsFolder,
                          platform::Platform &p = platform::current());

// The build to hand over to at start-up: the first installed subversion (newest
// first) that is not a hot build and is newer than the running build.
std::optional<Subversion> get_preferred_subversion(const Versions &registry);

// The build start-up hands over to: the preferred subversion, unless this
// start was itself a hand-over (`handedOver`: one attempt per start, so a
// build that hands on again cannot loop) or its program is the one running.
// Each refusal is logged.
std::optional<Subversion> start_up_hand_over(const Versions &registry, const std::string &runningProgram,
                                             bool handedOver, const platform::Platform &p = platform::current());

// The program inside a subversion's folder: Windows "<folder>\Vantorell Agent.exe";
// macOS family "<folder>/Vantorell Agent.app/Contents/MacOS/Vantorell Agent".
std::string actual_executable_pathname(const Subversion &subversion, const platform::Platform &p = platform::current());

// Once online: keeps the newest maxStableCount stable builds and every beta or
// hot build newer than the newest stable one; deletes the others' folders
// (logging "Deleting old Subversion(...)") and drops them from the list.
void prune_old_subversions(Versions &registry, int maxStableCount, platform::Platform &p = platform::current());

// macOS family only: gives back the execute permission that unpacking loses
// to every file below "Vantorell Agent.app/Contents/MacOS" of the folder,
// except ".zip", ".ico", ".png" and ".pem" files, by running "chmod +x <file>"
// per file. Links are left alone. False at the first failure; true otherwise,
// also when that inner folder is missing. Throws VersionError on Windows.
bool correct_mac_subversion_after_unzip(const std::string &folder, platform::Platform &p = platform::current());

}  // namespace vantorell
