// Files the farm delivered whole and checked: the receive callback, the
// install of a build the farm sent and the tech-support archive.
#include "tractor/TractorReceive.h"
#include "common/Text.h"

#include "common/Vantorell.h"
#include "core/WorkQueue.h"
#include "tractor/OutputFileTracker.h"
#include "tractor/TechSupport.h"
#include "tractor/Tractor.h"
#include "common/CkZip.h"
#include "updates/Notifications.h"

#include <QCoreApplication>
#include <QThread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace vantorell {

namespace {

// A text shorter than the head compares unequal, so short names need no length check first.
bool startsWith(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }

// "Type: message" of a failure, as it is named in answers and log lines.
std::string describe(const std::exception &failure) {
    // Only a VantorellError carries a type name of its own; every other exception is described by
    // its message alone.
    if (auto *own = dynamic_cast<const VantorellError *>(&failure))
        return fmt::format("{}: {}", own->typeName(), own->what());
    return failure.what();
}

// Adds the trace on a line of its own, and only for a VantorellError, since a plain std::exception
// has none to give.
std::string withTrace(const std::exception &failure) {
    if (auto *own = dynamic_cast<const VantorellError *>(&failure)) return describe(failure) + "\n" + own->trace();
    return describe(failure);
}

// The size text of the receiver with thousands separators; as it came when
// it is not a count.
std::string sizeText(const std::string &size) {
    // stoll stops at the first character it cannot use, so the count of characters used must match
    // the length: "123abc" uses 3 of 6 and is returned as it came. An empty or overflowing text
    // throws, is caught here and also falls through to the unchanged text.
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

// Two fields: the keyword and a JSON object with the text under "desc". Dumping it through the
// JSON library escapes the line breaks that a trace brings along.
Message subversionError(const std::string &text) {
    return {"subversion_error", nlohmann::ordered_json{{"desc", text}}.dump()};
}

}  // namespace

// Each failure goes through the local fail, which leaves result.installed empty, so a caller can
// tell the outcome from that field alone. The folder to clean up changes on the way: nothing
// before the unzip, temp until the rename, the final folder after it.
SubversionInstall install_received_subversion(const std::string &archive, const std::string &versionsFolder,
                                              platform::Platform &p) {
    SubversionInstall result;
    const auto fail = [&](std::string text, const std::string &removeFolder = {}) {
        log(text);
        if (!removeFolder.empty()) p.removeTree(removeFolder);
        result.error = std::move(text);
        return result;
    };

    // Joining an empty folder name with "temp" would not name a place inside a versions folder, so
    // this is refused before anything is removed or created.
    if (versionsFolder.empty()) return fail("The subversion unzip destination \"temp\" could not be created");
    const std::string temp = p.joinPath(versionsFolder, "temp");
    // A temp folder left by an earlier run would mix its files with the new build. The second
    // check catches a removal that did not succeed.
    if (p.exists(temp)) p.removeTree(temp);
    if (p.exists(temp)) return fail(fmt::format("The subversion unzip destination \"{}\" already exists", temp));
    if (!p.makeDirs(temp) || !p.isDir(temp))
        return fail(fmt::format("The subversion unzip destination \"{}\" could not be created", temp));
    try {
        ckzip::unzip(archive, temp);
    } catch (const std::exception &e) {
        return fail("The subversion could not be unzipped:\n" + withTrace(e), temp);
    }
    // The final folder name depends on this version, so it can be worked out only after the
    // archive has been unpacked.
    const std::optional<BuildVersion> version = input_build_version_file(temp, p);
    if (!version) return fail("The subversion build version could not be determined", temp);

    const std::string final = p.joinPath(versionsFolder, subversionFolderName(p, version->number, version->build_type));
    // A build already under that name is kept as it is; only the fresh copy in temp is thrown
    // away.
    if (p.exists(final))
        return fail(fmt::format("The subversion final destination \"{}\" already exists", final), temp);
    std::error_code ec;
    // Both paths lie directly in versionsFolder, so this changes a name and moves no files
    // elsewhere. The error_code form reports a failure without throwing, which lets fail clean up
    // temp.
    fs::rename(fs::path(temp), fs::path(final), ec);
    if (ec) return fail(fmt::format("The subversion could not be renamed from \"{}\" to \"{}\"", temp, final), temp);
    if (p.isMac() && !correct_mac_subversion_after_unzip(final, p))
        return fail(fmt::format("The subversion {} could not be made executable", version->toString()), final);
    // Handing over to a build without a runnable program would fail at every start.
    if (!p.isExecutableFile(actual_executable_pathname(Subversion(version->number, version->build_type, final), p)))
        return fail(fmt::format("The subversion {} has no program that can run", version->toString()), final);

    logf("Successfully installed subversion {}. Signalling an immediate restart", version->toString());
    // Set only after the last check has passed, and it points to the final folder, not to temp.
    result.installed = Subversion(version->number, version->build_type, final);
    return result;
}

// The returned function keeps a reference to versions, so the registry must outlive it and
// whatever it has posted. The installed build is captured by copy, because a posted add runs after
// the caller's object may be gone.
std::function<void(const Subversion &)> add_subversion_on_gui_thread(Versions &versions) {
    return [&versions](const Subversion &installed) {
        const auto add = [&versions, installed] {
            versions.subversions.push_back(installed);
            versions.sort_subversions();
        };
        // Without an application object there is no main thread to post to, and on its thread
        // there is no need, so in both cases the build is added directly.
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() != app->thread())
            postToMainThread(add);
        else
            add();
    };
}

void connect_delivered_output_to_tracker(TractorInterface &tractor, OutputFileTracker &tracker) {
    tracker.connect_delivered_paths(&tractor, &TractorInterface::on_delivered_output);
}

std::string undeliverable_output_note(const std::string &job) {
    return fmt::format(
        "Frames of {} cannot be received: the farm has no output folder for it. Choose one with "
        "Redirect on the Job Status tab. Until then its frames wait on the farm.",
        job);
}

// The queued connection runs the lambda on the thread of notes, whichever thread emits the signal.
// Naming notes as the context also ends the connection when it is destroyed, so the captured
// reference is not used after that.
void connect_undeliverable_output_to_notes(TractorInterface &tractor, Notifications &notes) {
    QObject::connect(
        &tractor, &TractorInterface::on_undeliverable_output, &notes,
        [&notes](const QString &job) {
            notes.add_local("undeliverable-" + job.toStdString(), undeliverable_output_note(job.toStdString()),
                            "status:" + job.toStdString());
        },
        Qt::QueuedConnection);
}

// The new map is built before the lock is taken and then replaces the old one as a whole. A reader
// that still holds the earlier pointer keeps an unchanged map.
void Tractor::set_outputfolder(std::map<std::string, std::string> folders) {
    auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(folders));
    std::lock_guard<std::mutex> lock(stateMutex_);
    outputfolder_ = std::move(shared);
}

bool Tractor::make_tech_support_zip_in_outgoing_folder() {
    return make_tech_support_zip(setup().settingsFolder, setup().outgoingFolder);
}

// Sorts a delivered file by its name and then by the first folder of its relative path. The result
// is the message to answer with, or nothing when there is none to give. The order matters: the
// support request has no archive extension, and a build archive must be caught before the job
// lookup.
std::optional<Message> Tractor::_receive_callback(const std::string &path, const std::string &size,
                                                  const std::string &relative) {
    auto &p = platform::current();
    logf("Received {}-byte file {}", sizeText(size), path);
    const std::string fileName = p.baseName(path);
    if (asciiLower(fileName) == "techsupport.comm") {
        p.removeFile(path);
        make_tech_support_zip_in_outgoing_folder();
        return std::nullopt;
    }
    // The last dot counts, so "a.b.zip" has the extension ".zip". A name without a dot gets an
    // empty one and is logged as unknown, and its file stays where it is.
    const size_t dot = fileName.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    if (extension != ".7z" && extension != ".zip") {
        logf("tractor received unknown file: {}", path);
        return std::nullopt;
    }

    // The extension check above has passed, so dot is a real position here. The archive is deleted
    // whether or not the install worked, since the installed build lives in its own folder.
    if (startsWith(fileName.substr(0, dot), "VantorellAgent")) {
        const SubversionInstall install = install_received_subversion(path, setup().versionsFolder, p);
        p.removeFile(path);
        if (!install.installed) return subversionError(install.error);
        if (setup().addSubversion) setup().addSubversion(*install.installed);
        emit on_should_restart(true, install.installed->number);
        return std::nullopt;
    }

    const std::string job = firstComponent(relative);
    if (!startsWith(job, "job")) {
        logf("tractor received unknown file: {}", path);
        return std::nullopt;
    }
    // Holding the shared pointer keeps this map alive to the end of the call, so found and the
    // folder reference below stay valid even if set_outputfolder replaces the map meanwhile.
    const auto folders = outputfolder();
    const auto found = folders->find(job);
    if (found == folders->end() || found->second.empty()) {
        // Only this job's files are refused: the farm offers them again
        // later, and every other job's output keeps arriving meanwhile. A job
        // the farm does not list for this account is none of the user's, so
        // the user is not asked to redirect it.
        const bool listed = found != folders->end();
        bool tell = false;
        {
            // insert reports true only the first time a key is added. The "unlisted " prefix keeps
            // the two cases apart: a job refused as unlisted and later listed without a folder is
            // still announced once under its plain name.
            std::lock_guard<std::mutex> lock(stateMutex_);
            tell = told_undeliverable_.insert(listed ? job : "unlisted " + job).second;
        }
        if (tell) {
            if (listed)
                logf("Refusing output of {} until the farm names an output folder for it", job);
            else
                logf("Refusing output of {}, which the farm does not list as a job of this account", job);
            if (listed) emit on_undeliverable_output(QString::fromStdString(job));
        }
        // The answer names the file with "\" between components, so the platform's own separator
        // is replaced before it is sent back.
        std::string wire = relative;
        std::replace(wire.begin(), wire.end(), p.pathSeparator(), '\\');
        return Message{"filebusy", wire, listed ? "no_output_folder" : "unknown_job"};
    }
    const std::string &folder = found->second;
    if (!p.isDir(folder))
        return Message{"frameerror",
                       fmt::format("Write error on {}: output folder \"{}\" does not exist.", job, folder)};

    // The failure is kept instead of returned at once, so that the entries already written are
    // still announced below.
    std::vector<ckzip::ZipEntry> written;
    std::optional<Message> failure;
    try {
        ckzip::unzip(path, folder, written);
    } catch (const std::exception &e) {
        failure = Message{"frameerror", fmt::format("Write error on {}: {} occurred while unzipping {} to \"{}\"", job,
                                                    describe(e), fileName, folder)};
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
    if (!delivered.empty()) emit on_delivered_output(delivered);
    // Returning before the removal leaves a failed archive on disk.
    if (failure) return failure;
    // A file that is already gone counts as deleted; only one that still exists is worth a log
    // line.
    if (!p.removeFile(path) && p.exists(path)) logf("Could not delete the unpacked archive \"{}\"", path);
    return std::nullopt;
}

}  // namespace vantorell
