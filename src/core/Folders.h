#pragma once
// The agent's folders: where settings, logs, transfer folders and installed
// builds live. Resolved and created once at start-up; read everywhere after.
#include "common/Error.h"
#include "core/platform/Platform.h"

#include <string>

namespace vantorell {

// All fields are paths, empty until start-up resolves them.
struct Folders {
    std::string ini;              // settings file, "pid" lock, job queue, notes, news cache, ...
    std::string log;              // the daily logs
    std::string incoming;         // files being received from the farm
    std::string outgoing;         // files waiting to be sent to the farm
    std::string program;          // the running build; never written
    std::string versions;         // installed subversions, one folder each
    std::string plugin_projects;  // plug-in projects (may be submitted from although inside our folders)
    std::string baseVersion;      // Windows: the base installation; empty elsewhere
};

class FoldersError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "FoldersError"; }
};

// The process-wide folders.
Folders &folders();

struct FolderResolution {
    Folders folders;
    bool isBase = true;  // false when running from the base installation's versions folder
};

// Works the folders out for the platform without touching the disk beyond the
// questions the rules ask (Windows writes and deletes "foo.tmp" to test the
// base folder). Linux: everything under $XDG_DATA_HOME/Vantorell, by default
// ~/.local/share/Vantorell, where macOS has ~/Library/Vantorell.
FolderResolution resolve_folders(platform::Platform &p);

// Creates each of ini, log, incoming, outgoing, versions and plugin_projects
// that is set and missing, with its parents; program and baseVersion never.
// Throws FoldersError naming the folder that could not be made.
void create_folders(const Folders &f, platform::Platform &p);

// Start-up: resolves with the current platform, creates the folders and
// stores them in folders(); returns what it found, isBase included, for the
// caller to pass on.
FolderResolution init_folders();

}  // namespace vantorell
