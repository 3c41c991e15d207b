#pragma once
// File, process and path helpers shared by start-up, self-update and the tabs.
// Only the standard library and the platform layer, so the core library
// (start-up, self-update) uses them without Qt Widgets.
#include "common/Error.h"
#include "core/platform/Platform.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

// The resource folder (icons, pictures, the Cinema 4D plug-in folder): the
// folder "resources" next to the running program when there is one, else the
// source tree's resources/ folder (VANTORELL_SOURCE_DIR), which is where an
// unpackaged build from the build tree finds them.
std::string resource_folder();
// Points the resource folder elsewhere (tests); empty goes back to the rule above.
void setResourceFolder(const std::string &folder);

// The resource folder joined with the name, every separator of the name made
// the platform's own.
std::string embedded_file_path(const std::string &relativeName);
// embedded_file_path with forward slashes only, for a style sheet's url().
std::string styleSheetAcceptablePath(const std::string &relativeName);

// Our pictures are drawn as SVG files. Names given with a raster extension
// ("images/home.png") find the SVG of the same stem when the raster file is
// not there. Returns embedded_file_path of whichever exists (the name as given
// when neither does, so the caller's failure names the file it asked for).
std::string picture_file_path(const std::string &relativeName);

// Argument list for starting the program at path: argument zero is the path,
// wrapped in double quotes on Windows and bare elsewhere, then the extras.
std::vector<std::string> execArguments(const platform::Platform &p, const std::string &path,
                                       const std::vector<std::string> &extra);
// Replaces the running agent with the program at path. Returns only when the
// program could not be started, with the reason (also logged).
std::string execPath(const std::string &path, const std::vector<std::string> &extra = {});
// Replaces the running agent with the program at path. Never returns: when
// the program cannot be started, that is logged and the process ends with
// status 1 (the caller has already let go of everything it would hand over).
[[noreturn]] void execPathAndExitBeforeReturning(const std::string &path,
                                                 const std::vector<std::string> &extra = {});

// Removes the file if it exists; a failure is logged and swallowed.
void deleteFile(const std::string &path);
// Removes the folder tree (read-only entries included) if it exists. True
// when nothing is left, also when there was nothing; false after logging.
bool deleteFolder(const std::string &path);
// Copies the tree to a destination that must not exist yet. True when the
// destination exists afterwards; false after logging.
bool copy_folder(const std::string &source, const std::string &destination);

constexpr long long durationInMs(long long days = 0, long long hours = 0, long long minutes = 0,
                                 long long seconds = 0) {
    return 1000 * (seconds + 60 * (minutes + 60 * (hours + 24 * days)));
}

// The machine-wide run-at-login value as the Windows registry returns it.
struct RegistryValue {
    enum Type { String, ExpandString, Other } type = Other;  // REG_SZ, REG_EXPAND_SZ, anything else
    std::string data;
};
// Reads HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run, value
// "Vantorell Agent", closing the key in every case; absent on any failure.
using RunValueReader = std::function<std::optional<RegistryValue>()>;
// The reader of the running system. The platform layer has no registry access
// yet, so until it has one this finds nothing (and the agent reports "no").
RunValueReader systemRunValueReader();

// Windows: whether the run-at-login value is a non-empty plain string. Always
// false on the macOS family (Linux included), where the reader is not asked.
bool doesRunAtStartup(const platform::Platform &p, const RunValueReader &read);
bool doesRunAtStartup();

}  // namespace vantorell
