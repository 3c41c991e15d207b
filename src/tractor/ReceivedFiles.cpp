#include "tractor/ReceivedFiles.h"

#include "common/CkZip.h"
#include "common/Text.h"
#include "common/Vantorell.h"
#include "core/platform/Platform.h"
#include "tractor/TechSupport.h"
#include "tractor/TractorReceive.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace vantorell {

namespace {

bool startsWith(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }

// The size text of the receiver with thousands separators; as it came when
// it is not a count.
std::string sizeText(const std::string &size) {
    try {
        size_t used = 0;
        const long long n = std::stoll(size, &used);
        if (used == size.size()) return withCommas(n);
    } catch (const std::exception &) {
    }
    return size;
}

// The first component of a relative path; either separator counts.
std::string firstComponent(const std::string &relative) { return relative.substr(0, relative.find_first_of("/\\")); }

Message subversionError(const std::string &text) {
    return {"subversion_error", nlohmann::ordered_json{{"desc", text}}.dump()};
}

}  // namespace

ReceivedFiles::ReceivedFiles(Setup setup, const TractorState &state, Events events)
    : setup_(std::move(setup)), state_(state), events_(std::move(events)) {}

std::optional<Message> ReceivedFiles::receive_callback(const std::string &path, const std::string &size,
                                                       const std::string &relative) {
    auto &p = platform::current();
    logf("Received {}-byte file {}", sizeText(size), path);
    const std::string fileName = p.baseName(path);
    if (asciiLower(fileName) == "techsupport.comm") {
        p.removeFile(path);
        make_tech_support_zip(setup_.settingsFolder, setup_.outgoingFolder);
        return std::nullopt;
    }
    const size_t dot = fileName.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    if (extension != ".7z" && extension != ".zip") {
        logf("tractor received unknown file: {}", path);
        return std::nullopt;
    }

    if (startsWith(fileName.substr(0, dot), "VantorellAgent")) {
        const SubversionInstall install = install_received_subversion(path, setup_.versionsFolder, p);
        p.removeFile(path);
        if (!install.installed) return subversionError(install.error);
        if (setup_.addSubversion) setup_.addSubversion(*install.installed);
        if (events_.shouldRestart) events_.shouldRestart(true, install.installed->number);
        return std::nullopt;
    }

    const std::string job = firstComponent(relative);
    if (!startsWith(job, "job")) {
        logf("tractor received unknown file: {}", path);
        return std::nullopt;
    }
    const auto folders = state_.outputfolder();
    const auto found = folders->find(job);
    if (found == folders->end() || found->second.empty()) {
        // Only this job's files are refused: the farm offers them again
        // later, and every other job's output keeps arriving meanwhile. A job
        // the farm does not list for this account is none of the user's, so
        // the user is not asked to redirect it.
        const bool listed = found != folders->end();
        bool tell = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tell = toldUndeliverable_.insert(listed ? job : "unlisted " + job).second;
        }
        if (tell) {
            if (listed)
                logf("Refusing output of {} until the farm names an output folder for it", job);
            else
                logf("Refusing output of {}, which the farm does not list as a job of this account", job);
            if (listed && events_.undeliverable) events_.undeliverable(job);
        }
        std::string wire = relative;
        std::replace(wire.begin(), wire.end(), p.pathSeparator(), '\\');
        return Message{"filebusy", wire, listed ? "no_output_folder" : "unknown_job"};
    }
    const std::string &folder = found->second;
    if (!p.isDir(folder))
        return Message{"frameerror",
                       fmt::format("Write error on {}: output folder \"{}\" does not exist.", job, folder)};

    std::vector<ckzip::ZipEntry> written;
    std::optional<Message> failure;
    try {
        ckzip::unzip(path, folder, written);
    } catch (const std::exception &e) {
        failure = Message{"frameerror", fmt::format("Write error on {}: {} occurred while unzipping {} to \"{}\"", job,
                                                    failure_text(e), fileName, folder)};
    }
    // What landed is announced even when the archive failed half-way: the
    // output tracker must know those files, or a later submission from that
    // folder would upload them as scene data. (Entries land whole or not at all.)
    // Standard strings, not a shared Qt list: the signal crosses threads.
    TextList delivered;
    for (const auto &entry : written) {
        std::string name = entry.name;  // made safe: "/" between components
        std::replace(name.begin(), name.end(), '/', p.pathSeparator());
        delivered.push_back(p.joinPath(folder, name));
        logf("{:>12} {} {}", withCommas((long long)entry.size), folder, name);
    }
    if (!delivered.empty() && events_.delivered) events_.delivered(delivered);
    if (failure) return failure;
    if (!p.removeFile(path) && p.exists(path)) logf("Could not delete the unpacked archive \"{}\"", path);
    return std::nullopt;
}

}  // namespace vantorell
