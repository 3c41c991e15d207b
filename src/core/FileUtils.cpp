/*
 * Finds resource files, deletes and copies files and folders, starts another program in place of
 * this one, and answers whether the agent runs at login. Resource lookups build on one another:
 * `resource_folder` picks the base, `embedded_file_path` joins a name to it, and the style sheet
 * and picture variants adjust that result. Removal and copying report failure through the log and
 * a return value, and share `present` and `makeTreeWritable`. The only state kept here is the
 * folder override, which every lookup consults afresh.
 */
#include "core/FileUtils.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vantorell {

namespace {

// Thrown and caught within this file: it carries a failure's reason to the catch block that logs
// it.
class FileUtilsError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "FileUtilsError"; }
};

// A function-local static is built on first use, so the override can be read or set even while
// other globals are still being initialised.
std::string &resourceOverride() {
    static std::string folder;
    return folder;
}

// Looks at the entry itself, not at a link's target, so a dangling link counts as present. A
// status that cannot be read counts as absent.
bool present(const fs::path &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Read-only entries (and folders we may not write into) stop a removal; give
// ourselves write access to everything below path. Links are not followed.
void makeTreeWritable(const fs::path &path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(status)) return;
    const auto add = fs::is_directory(status) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    // The folder's own rights come before its listing, which needs them. Bits are only added: a
    // folder of mode 0500 becomes 0700, a file of mode 0444 becomes 0644.
    fs::permissions(path, add, fs::perm_options::add | fs::perm_options::nofollow, ec);
    if (!fs::is_directory(status)) return;
    // A failed listing or step sets `ec` and ends the loop quietly; the caller's next removal
    // attempt shows whether it mattered.
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        makeTreeWritable(it->path());
}

}  // namespace

std::string resource_folder() {
    if (!resourceOverride().empty()) return resourceOverride();
    platform::Platform &p = platform::current();
    const std::string program = p.programPath();
    if (!program.empty()) {
        std::string beside = p.joinPath(p.dirName(program), "resources");
        if (p.isDir(beside)) return beside;
    }
    return std::string(VANTORELL_SOURCE_DIR) + "/resources";
}

void setResourceFolder(const std::string &folder) { resourceOverride() = folder; }

std::string embedded_file_path(const std::string &relativeName) {
    const char sep = platform::current().pathSeparator();
    std::string name = relativeName;
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, sep);
    std::string folder = resource_folder();
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += sep;
    return folder + name;
}

std::string styleSheetAcceptablePath(const std::string &relativeName) {
    std::string path = embedded_file_path(relativeName);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string picture_file_path(const std::string &relativeName) {
    std::string path = embedded_file_path(relativeName);
    if (present(path)) return path;
    const auto dot = relativeName.find_last_of('.');
    const auto slash = relativeName.find_last_of("/\\");
    // The dot must follow the last separator, or it belongs to a folder name. In "images/home.png"
    // the dot is at 11 and the slash at 6, giving "images/home.svg"; "a.b/home" has no extension
    // and is not retried.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string svg = embedded_file_path(relativeName.substr(0, dot) + ".svg");
        if (present(svg)) return svg;
    }
    return path;
}

std::vector<std::string> execArguments(const platform::Platform &p, const std::string &path,
                                       const std::vector<std::string> &extra) {
    std::vector<std::string> args;
    args.reserve(extra.size() + 1);
    // The Windows C runtime joins the arguments with blanks; a path with blanks
    // must arrive as one argument.
    args.push_back(p.isPc() ? "\"" + path + "\"" : path);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string execPath(const std::string &path, const std::vector<std::string> &extra) {
    const std::vector<std::string> args = execArguments(platform::current(), path, extra);
    std::vector<char *> argv;
    // These pointers refer into `args`, which must stay alive and unchanged until `execv`; the
    // null pointer added next marks the end of the list.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    logf("Starting \"{}\" in place of this agent", path);
    // Settings still on their way to the disk go first.
    iniSettings().flush();
    // A successful `execv` discards this process's memory, including any stdio output still
    // buffered.
    std::fflush(nullptr);
    ::execv(path.c_str(), argv.data());
    // Only reached when the program could not be started.
    const std::string error = std::strerror(errno);
    // The reason was copied out of `errno` first, because logging may overwrite it.
    logf("Unable to start \"{}\": {}", path, error);
    std::fflush(nullptr);
    return error;
}

void execPathAndExitBeforeReturning(const std::string &path, const std::vector<std::string> &extra) {
    execPath(path, extra);
    // Ends without running destructors or exit handlers; `execPath` has already flushed the stdio
    // streams.
    std::_Exit(1);
}

void deleteFile(const std::string &path) {
    std::error_code ec;
    if (!present(path)) return;
    if (!fs::remove(path, ec) || ec) {
        // A read-only file is still ours to delete.
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
        // Only the second removal decides whether a failure is logged, not the outcome of the
        // permission change.
        ec.clear();
        if (!fs::remove(path, ec) || ec) logf("Unable to delete file at \"{}\"", path);
    }
}

bool deleteFolder(const std::string &path) {
    try {
        if (!present(path)) return true;
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            // The first attempt may have removed part of the tree; this unlocks what remains
            // before the retry.
            makeTreeWritable(path);
            ec.clear();
            fs::remove_all(path, ec);
        }
        // Throwing here sends both kinds of failure through the one catch block that logs and
        // returns false.
        if (ec) throw FileUtilsError(ec.message());
        if (present(path)) throw FileUtilsError("the folder is still there");
        return true;
    } catch (...) {
        logf("Unable to delete folder at \"{}\"", path);
        logException(std::current_exception());
        return false;
    }
}

bool copy_folder(const std::string &source, const std::string &destination) {
    bool made = false;
    try {
        if (present(destination)) throw FileUtilsError("the destination already exists");
        if (!fs::is_directory(source)) throw FileUtilsError("the source is not a folder");
        // Set only after both checks pass, so the cleanup below never removes a destination that
        // was there before the call.
        made = true;
        fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return present(destination);
    } catch (...) {
        logf("Unable to copy folder from \"{}\" to \"{}\":", source, destination);
        logException(std::current_exception());
        // A half copy must not pass for a whole one later.
        if (made) {
            std::error_code ec;
            // Copied entries can carry the source's read-only modes, which would stop the removal.
            makeTreeWritable(destination);
            fs::remove_all(destination, ec);
        }
        return false;
    }
}

RunValueReader systemRunValueReader() {
    return [] { return std::optional<RegistryValue>(); };
}

bool doesRunAtStartup(const platform::Platform &p, const RunValueReader &read) {
    if (p.isMac()) return false;
    try {
        // An empty `read` counts as no value, since calling an empty `std::function` would throw.
        const std::optional<RegistryValue> value = read ? read() : std::nullopt;
        return value && value->type == RegistryValue::String && !value->data.empty();
    } catch (...) {
        // An exception from the reader is logged and answered as "no", so it does not reach the
        // caller.
        logException(std::current_exception());
        return false;
    }
}

bool doesRunAtStartup() { return doesRunAtStartup(platform::current(), systemRunValueReader()); }

}  // namespace vantorell
