/*
 * Decides where the agent keeps its data and makes those folders. init_folders runs the steps in
 * order: a resolver for the platform computes the paths, create_folders makes the missing ones,
 * and the result is copied into the one object that folders() hands out. Until then folders()
 * holds empty paths.
 */
#include "core/Folders.h"


namespace vantorell {

namespace {

const char *const ProgramFileName = "Vantorell Agent.exe";
const char *const SettingsFileName = "Vantorell Agent.ini";

// Writable means "foo.tmp" holding "foo" can be made there and deleted again.
bool isWritable(platform::Platform &p, const std::string &folder) {
    const std::string probe = p.joinPath(folder, "foo.tmp");
    if (!p.writeFile(probe, "foo")) return false;
    return p.removeFile(probe);
}

// Leaves program and baseVersion empty for the caller to fill in.
Folders underWorkFolder(platform::Platform &p, const std::string &work) {
    Folders f;
    f.ini = work;
    f.log = p.joinPath(work, "logs");
    f.incoming = p.joinPath(work, "incoming");
    f.outgoing = p.joinPath(work, "outgoing");
    f.versions = p.joinPath(work, "versions");
    f.plugin_projects = p.joinPath(work, "plugin_projects");
    return f;
}

FolderResolution resolveWindows(platform::Platform &p) {
    std::string start = p.dirName(p.programPath());
    if (start.empty()) start = ".";
    // The long form is needed because the folder name is compared with "versions" below.
    const std::string program = p.longPathName(start);

    FolderResolution r;
    std::string base = program;
    const std::string parent = p.dirName(program);
    // A build in C:\V\versions\12 has C:\V as its grandparent; that becomes the base only if it
    // holds the program file. Otherwise the build counts as its own base.
    if (!parent.empty() && parent != program && p.baseName(parent) == "versions") {
        const std::string grandparent = p.dirName(parent);
        if (!grandparent.empty() && grandparent != parent && p.exists(p.joinPath(grandparent, ProgramFileName))) {
            r.isBase = false;
            base = grandparent;
        }
    }

    std::string work;
    // The settings file is checked first, so the probe file is only made in a folder that already
    // holds settings.
    if (p.exists(p.joinPath(base, SettingsFileName)) && isWritable(p, base)) {
        work = base;
    } else {
        auto appData = p.env("APPDATA");
        if (!appData || appData->empty())
            throw FoldersError("No settings folder: the program folder \"" + base +
                               "\" is not usable and APPDATA is not set");
        work = p.joinPath(*appData, "Vantorell");
    }

    r.folders = underWorkFolder(p, work);
    r.folders.program = program;
    // Must follow underWorkFolder, which set versions below the work folder: installed builds stay
    // beside the base even when settings live in APPDATA.
    r.folders.versions = p.joinPath(base, "versions");
    r.folders.baseVersion = base;
    return r;
}

FolderResolution resolveMac(platform::Platform &p) {
    // XDG: an unset, empty or relative XDG_DATA_HOME means the default.
    std::string data;
    if (auto xdg = p.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') data = *xdg;
    else data = p.joinPath(p.joinPath(p.homeDir(), ".local"), "share");

    FolderResolution r;
    r.folders = underWorkFolder(p, p.joinPath(data, "Vantorell"));
    r.folders.program = p.dirName(p.programPath());
    return r;
}

}  // namespace

Folders &folders() {
    // One object for the whole process, so references taken before init_folders see the paths once
    // they are assigned.
    static Folders f;
    return f;
}

FolderResolution resolve_folders(platform::Platform &p) { return p.isPc() ? resolveWindows(p) : resolveMac(p); }

void create_folders(const Folders &f, platform::Platform &p) {
    for (const std::string *folder : {&f.ini, &f.log, &f.incoming, &f.outgoing, &f.versions, &f.plugin_projects}) {
        if (folder->empty() || p.isDir(*folder)) continue;
        // Stops at the first failure; folders made before it stay.
        if (!p.makeDirs(*folder)) throw FoldersError("Unable to create folder \"" + *folder + "\"");
    }
}

FolderResolution init_folders() {
    platform::Platform &p = platform::current();
    FolderResolution r = resolve_folders(p);
    create_folders(r.folders, p);
    // Stored only after creation succeeded, so an exception leaves folders() unchanged.
    folders() = r.folders;
    return r;
}

}  // namespace vantorell
