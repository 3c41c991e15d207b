#pragma once
// What the tractor does with a file the farm delivered whole: output archives
// go into their job's output folder, agent builds into the versions folder,
// a tech-support request into an archive in the outgoing folder.
#include "core/platform/Platform.h"
#include "updates/Versions.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace vantorell {

class Notifications;

class OutputFileTracker;
class TractorInterface;

// "Type: message" of a failure, as answers and log lines name it.
std::string failure_text(const std::exception &failure);

// The result of installing a build the farm sent: the installed subversion,
// or the text of the failure (already logged).
struct SubversionInstall {
    std::optional<Subversion> installed;
    std::string error;
};

// Unpacks the build archive into "temp" in the versions folder, reads its
// build version and renames the folder to its final name, so a build is
// either complete under its own name or not there at all. The archive is
// left alone; the caller deletes it.
SubversionInstall install_received_subversion(const std::string &archive, const std::string &versionsFolder,
                                              platform::Platform &p = platform::current());

// Adds an installed build to the versions registry on the GUI thread, where
// its readers live; called from the receive thread.
std::function<void(const Subversion &)> add_subversion_on_gui_thread(Versions &versions);

// Lets the tracker record every file the tractor delivers.
void connect_delivered_output_to_tracker(TractorInterface &tractor, OutputFileTracker &tracker);

// The note that tells the user once why a job's frames cannot be received,
// and the wiring that adds it when the tractor reports such a job.
std::string undeliverable_output_note(const std::string &job);
void connect_undeliverable_output_to_notes(TractorInterface &tractor, Notifications &notes);

}  // namespace vantorell
