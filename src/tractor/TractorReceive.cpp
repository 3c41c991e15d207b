// The install of a build the farm sent, and the wiring of what received
// files tell the rest of the agent.
#include "tractor/TractorReceive.h"

#include "common/CkZip.h"
#include "common/Vantorell.h"
#include "core/WorkQueue.h"
#include "tractor/OutputFileTracker.h"
#include "tractor/TractorInterface.h"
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

// The agent's own errors carry a trace, which goes on a second line below the text; for other
// exceptions the text stands alone.
std::string withTrace(const std::exception &failure) {
    if (auto *own = dynamic_cast<const VantorellError *>(&failure)) return failure_text(failure) + "\n" + own->trace();
    return failure_text(failure);
}

}  // namespace

// The cast looks at the object's dynamic type, so callers must catch by reference: a copy made as
// std::exception would lose the type name and the trace.
std::string failure_text(const std::exception &failure) {
    if (auto *own = dynamic_cast<const VantorellError *>(&failure))
        return fmt::format("{}: {}", own->typeName(), own->what());
    return failure.what();
}

// Unpacks into "temp" and renames to the versioned name only once the build's version could be
// read from the unpacked files. The temp name is fixed, so installs into one versionsFolder must
// run one at a time. The result carries either `installed` or `error`; failures of the unzip come
// back as text, not as an exception.
SubversionInstall install_received_subversion(const std::string &archive, const std::string &versionsFolder,
                                              platform::Platform &p) {
    SubversionInstall result;
    // Names a folder to remove only when this install made it; with the default, nothing on disk
    // is touched.
    const auto fail = [&](std::string text, const std::string &removeFolder = {}) {
        log(text);
        if (!removeFolder.empty()) p.removeTree(removeFolder);
        result.error = std::move(text);
        return result;
    };

    if (versionsFolder.empty()) return fail("The subversion unzip destination \"temp\" could not be created");
    const std::string temp = p.joinPath(versionsFolder, "temp");
    if (p.exists(temp)) p.removeTree(temp);
    // Looks again because the removal may have left something behind, and unpacking over leftovers
    // would mix the files of two builds.
    if (p.exists(temp)) return fail(fmt::format("The subversion unzip destination \"{}\" already exists", temp));
    if (!p.makeDirs(temp) || !p.isDir(temp))
        return fail(fmt::format("The subversion unzip destination \"{}\" could not be created", temp));
    try {
        ckzip::unzip(archive, temp);
    } catch (const std::exception &e) {
        return fail("The subversion could not be unzipped:\n" + withTrace(e), temp);
    }
    const std::optional<BuildVersion> version = input_build_version_file(temp, p);
    if (!version) return fail("The subversion build version could not be determined", temp);

    const std::string final = p.joinPath(versionsFolder, subversionFolderName(p, version->number, version->build_type));
    // A build that is already installed ends here: its folder stays as it is and only temp is
    // removed.
    if (p.exists(final))
        return fail(fmt::format("The subversion final destination \"{}\" already exists", final), temp);
    // With an error code the rename reports failure instead of throwing, which matters since the
    // try block above no longer covers it.
    std::error_code ec;
    fs::rename(fs::path(temp), fs::path(final), ec);
    if (ec) return fail(fmt::format("The subversion could not be renamed from \"{}\" to \"{}\"", temp, final), temp);
    // After the rename temp is gone, so failures from here on remove the final folder; left there,
    // it would block the next attempt at the same build.
    if (p.isMac() && !correct_mac_subversion_after_unzip(final, p))
        return fail(fmt::format("The subversion {} could not be made executable", version->toString()), final);
    // Handing over to a build without a runnable program would fail at every start.
    if (!p.isExecutableFile(actual_executable_pathname(Subversion(version->number, version->build_type, final), p)))
        return fail(fmt::format("The subversion {} has no program that can run", version->toString()), final);

    logf("Successfully installed subversion {}. Signalling an immediate restart", version->toString());
    result.installed = Subversion(version->number, version->build_type, final);
    return result;
}

// The returned function keeps a reference, so `versions` must outlive it and every addition it has
// posted.
std::function<void(const Subversion &)> add_subversion_on_gui_thread(Versions &versions) {
    return [&versions](const Subversion &installed) {
        // `installed` is copied because a posted addition can run after the caller's object is
        // gone.
        const auto add = [&versions, installed] {
            versions.subversions.push_back(installed);
            versions.sort_subversions();
        };
        // On the GUI thread, or without an application object, the list is updated before the call
        // returns; from another thread it is updated some time later.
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

// `notes` is also the connection's context: the queued call runs on its thread whichever thread
// emits, and the connection ends with it, so the captured reference is not used afterwards.
void connect_undeliverable_output_to_notes(TractorInterface &tractor, Notifications &notes) {
    QObject::connect(
        &tractor, &TractorInterface::on_undeliverable_output, &notes,
        [&notes](const QString &job) {
            // For job "42" the first argument is "undeliverable-42" and the last "status:42", so
            // each job has its own pair.
            notes.add_local("undeliverable-" + job.toStdString(), undeliverable_output_note(job.toStdString()),
                            "status:" + job.toStdString());
        },
        Qt::QueuedConnection);
}

}  // namespace vantorell
