#pragma once
// Installs the agent's Cinema 4D plug-in folder ("Vantorell for C4D") into the
// plug-in folder of each Cinema4D version of the catalogue, removes it again,
// and remembers where each version's plug-in folder is. Everything here
// touches the disk: the plug-ins tab calls it from a worker thread.
#include "core/platform/Platform.h"
#include "jobs/RenderApp.h"

#include <optional>
#include <string>
#include <vector>

namespace vantorell {

enum class InstallationResult { missing_source = 0, success = 1, failure = 2 };

// What an installation or removal came to; `reason` says why it failed, in
// words for the user.
struct InstallOutcome {
    InstallationResult result = InstallationResult::failure;
    std::string reason;
    bool ok() const { return result == InstallationResult::success; }
};

// One Cinema4D version.
struct PluginModel {
    const RenderApp *render_app = nullptr;
    std::string source_path;               // the plug-in folder shipped with the agent
    std::optional<std::string> dest_path;  // the version's plug-in folder, once found or chosen

    const std::string &full_name() const { return render_app->fullName; }
    // dest_path joined with the source folder's name; only meaningful with dest_path.
    std::string full_dest_path() const;
    // Whether full_dest_path exists; false without dest_path or when it cannot be looked at.
    bool is_installed() const;
};

// The file browser of the desktop the agent runs on.
enum class FileBrowser { Explorer, Finder, Linux };

namespace plugin_installer {

constexpr const char *PluginFolderName = "Vantorell for C4D";

// The folders whose sub-folders may be Cinema 4D preferences folders:
// Windows: APPDATA\MAXON; macOS: ~/Library/Preferences/MAXON; Linux (the
// command-line Cinema 4D): $XDG_CONFIG_HOME/MAXON (~/.config/MAXON). The
// macOS family looks in both of its forms.
std::vector<std::string> preferences_roots(const platform::Platform &p);

// The shipped plug-in folder: beside the program on Windows, in the bundle's
// Resources folder on macOS, else in the agent's resource folder. The first
// that exists; the platform's own place when none does.
std::string source_path(const platform::Platform &p, const std::string &programFolder,
                        const std::string &resourceFolder);

// The "Plugins" folder of the first candidate whose name, without its last
// extension, begins with "Cinema 4D " and the version label.
std::optional<std::string> find_destination(const platform::Platform &p, const std::vector<std::string> &candidates,
                                            const std::string &versionLabel);

// The models of every Cinema4D version of the catalogue, sorted by version.
// `pluginsSetting` is the setting `plugins` (full name to folder, as JSON);
// remembered folders win over found ones. Reads the disk.
std::vector<PluginModel> build_models(const platform::Platform &p, const RenderAppCatalogue &catalogue,
                                      const std::string &pluginsSetting, const std::string &programFolder,
                                      const std::string &resourceFolder);
// The same for the running agent.
std::vector<PluginModel> build_models();

// The setting `plugins` for these models: full name to destination, for those that have one.
std::string plugins_setting(const std::vector<PluginModel> &models);
void save_to_ini(const std::vector<PluginModel> &models);

// Copies the source folder to full_dest_path through a hidden sibling that is
// renamed into place, so a failure never leaves a partial plug-in behind.
InstallOutcome install(const PluginModel &model);
// Removes full_dest_path: renamed aside first, so Cinema 4D never finds a half-deleted plug-in.
InstallOutcome uninstall(const PluginModel &model);
// The status line's word that an install or a removal went through:
// "Cinema4D 2024 plugin installed.", "Cinema4D 2024 plugin removed.".
std::string done_text(const PluginModel &model, bool installed);

FileBrowser file_browser(const platform::Platform &p);
// "Explorer", "Finder", or "your file manager".
std::string file_browser_name(FileBrowser browser);
// The command that shows the path (selected within its folder when asked and
// the browser can). Program first, then its arguments.
std::vector<std::string> file_browser_command(FileBrowser browser, const std::string &path, bool select_path);
// Runs that command and waits for it; true when it started and succeeded.
bool open_in_file_browser(const std::string &path, bool select_path);

}  // namespace plugin_installer
}  // namespace vantorell
