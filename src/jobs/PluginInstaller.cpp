/*
 * Finds, installs and removes the Cinema 4D plug-in folder on disk and shows paths in the
 * desktop's file browser. build_models pairs each catalogue version with the shipped source folder
 * and a destination, taken from the saved setting or else searched for below the preferences
 * roots. install and uninstall act on one such model: they check the paths first, then work on a
 * hidden sibling and use a rename to put the folder in place or take it away. What they return
 * carries the wording for the user, while the log gets its own line. save_to_ini writes the
 * destinations back in the form build_models reads.
 */
#include "jobs/PluginInstaller.h"

#include "common/Vantorell.h"
#include "core/FileUtils.h"
#include "core/Folders.h"
#include "core/IniSettings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace vantorell {

namespace {

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// present. A lookup that ends in an error gives false.
bool present(const fs::path &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A hidden name beside the plug-in folder for work in progress.
fs::path siblingFor(const fs::path &target, const char *what) {
    static std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        // Sharing the target's parent keeps both names in one folder, so a plain rename can move
        // between them. For "installing" the name looks like ".Vantorell for
        // C4D.installing-0012ab34"; the mask keeps the number to eight hex digits.
        fs::path p =
            target.parent_path() / fmt::format(".{}.{}-{:08x}", target.filename().string(), what, rng() & 0xffffffffu);
        if (!present(p)) return p;
    }
}

// Whether `inner` is `outer` or lies below it, links and ".." resolved.
bool isWithin(const fs::path &inner, const fs::path &outer) {
    std::error_code ec;
    // The weak form resolves the part of the path that exists and tidies the rest, so a target
    // folder that has yet to be made can be tested too.
    const fs::path a = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    auto ai = a.begin();
    // Comparing whole components rather than text keeps "/a/bc" from counting as inside "/a/b". If
    // inner runs out first, it lies above outer and the answer is false.
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// Gives the short phrase that the messages of install and uninstall put in parentheses; errors
// without a wording here keep the system's own text.
std::string why(const std::error_code &ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "permission denied";
    if (ec == std::errc::read_only_file_system) return "the disk is read-only";
    if (ec == std::errc::no_space_on_device) return "the disk is full";
    return ec.message();
}

// Makes every entry below path writable by its owner, so a removal is not
// stopped by a read-only file. Links are not followed.
void makeWritable(const fs::path &path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(status)) return;
    // The top folder comes first because listing it already needs read and search rights. Owner
    // rights are added and the other bits stay as they are.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    if (!fs::is_directory(status)) return;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const auto s = it->symlink_status(ec);
        // Setting permissions would act on a link's target, perhaps outside this tree, hence the
        // link test. A subfolder is opened up here before the increment descends into it. A
        // successful increment also clears ec, so one entry that could not be changed does not end
        // the walk.
        if (!ec && !fs::is_symlink(s)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

bool removeAll(const fs::path &path, std::error_code &ec) {
    makeWritable(path);
    fs::remove_all(path, ec);
    // Success needs both a clean error code and an empty place afterwards. A path that was absent
    // from the start passes as well.
    return !ec && !present(path);
}

}  // namespace

std::string PluginModel::full_dest_path() const {
    if (!dest_path) return {};
    return platform::current().joinPath(*dest_path, plugin_installer::PluginFolderName);
}

bool PluginModel::is_installed() const {
    if (!dest_path) return false;
    std::error_code ec;
    // Unlike present, this follows links, so a dangling link is not an installed plug-in, though
    // it still blocks install.
    return fs::exists(full_dest_path(), ec) && !ec;
}

namespace plugin_installer {

std::vector<std::string> preferences_roots(const platform::Platform &p) {
    if (p.isPc()) {
        const auto appData = p.env("APPDATA");
        // Without APPDATA there is nowhere to search, and build_models is left with the remembered
        // folders alone.
        if (!appData || appData->empty()) return {};
        return {p.joinPath(*appData, "MAXON")};
    }
    // The order counts: find_destination takes the first match, so a folder below Library wins
    // over one below the config folder.
    std::vector<std::string> roots{p.joinPath(p.joinPath(p.joinPath(p.homeDir(), "Library"), "Preferences"), "MAXON")};
    std::string config;
    // A relative value is passed over like an unset one, and ~/.config is used instead.
    if (const auto xdg = p.env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        config = *xdg;
    else
        config = p.joinPath(p.homeDir(), ".config");
    roots.push_back(p.joinPath(config, "MAXON"));
    return roots;
}

std::string source_path(const platform::Platform &p, const std::string &programFolder,
                        const std::string &resourceFolder) {
    std::string own;
    if (p.isPc()) {
        own = p.joinPath(programFolder, PluginFolderName);
    } else {
        // Inside an app bundle the program is in Contents/MacOS; resources in Contents/Resources.
        own = p.joinPath(p.joinPath(p.dirName(programFolder), "Resources"), PluginFolderName);
        std::error_code ec;
        // For a program in "X.app/Contents/MacOS" the path is "X.app/Contents/Resources" plus the
        // plug-in's name. Resolving it is optional: on an error the joined path stays as it is.
        const fs::path resolved = fs::weakly_canonical(own, ec);
        if (!ec) own = resolved.string();
    }
    if (p.isDir(own)) return own;
    const std::string shipped = p.joinPath(resourceFolder, PluginFolderName);
    if (!resourceFolder.empty() && p.isDir(shipped)) return shipped;
    // Neither place exists, but the path is still returned so that install can name the missing
    // folder in its message.
    return own;
}

std::optional<std::string> find_destination(const platform::Platform &p, const std::vector<std::string> &candidates,
                                            const std::string &versionLabel) {
    const std::string prefix = "Cinema 4D " + versionLabel;
    for (const std::string &candidate : candidates) {
        std::string name = p.baseName(candidate);
        // With the label "2024", a folder "Cinema 4D 2024_ab.c" is cut to "Cinema 4D 2024_ab" and
        // matches by its beginning. The returned "Plugins" folder is not checked for; install
        // makes it when needed.
        if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
        if (name.compare(0, prefix.size(), prefix) == 0) return p.joinPath(candidate, "Plugins");
    }
    return std::nullopt;
}

std::vector<PluginModel> build_models(const platform::Platform &p, const RenderAppCatalogue &catalogue,
                                      const std::string &pluginsSetting, const std::string &programFolder,
                                      const std::string &resourceFolder) {
    // Parsing runs with exceptions off, so broken text gives a value that is not an object and is
    // replaced by an empty one. A damaged setting thus means nothing is remembered.
    nlohmann::json remembered = nlohmann::json::parse(pluginsSetting, nullptr, false);
    if (!remembered.is_object()) remembered = nlohmann::json::object();

    std::vector<std::string> candidates;
    for (const std::string &root : preferences_roots(p)) {
        if (!p.isDir(root)) continue;
        auto entries = p.listDir(root);
        if (!entries) continue;
        // Listings come in no particular order; "the first" must not depend on the disk.
        std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        for (const platform::DirEntry &e : *entries) {
            const std::string path = p.joinPath(root, e.name);
            // A link is not listed as a folder itself, so a second look through it decides whether
            // it leads to one.
            if (e.isDir || (e.isSymlink && p.isDir(path))) candidates.push_back(path);
        }
    }

    const std::string source = source_path(p, programFolder, resourceFolder);
    std::vector<PluginModel> models;
    for (const RenderApp *app : catalogue.family("Cinema4D")) {
        PluginModel m;
        // The model keeps a pointer into the catalogue, so the catalogue must outlive the models.
        m.render_app = app;
        m.source_path = source;
        const auto it = remembered.find(app->fullName);
        // An entry that is not a string, or is empty, counts as not remembered and the search
        // takes over.
        if (it != remembered.end() && it->is_string() && !it->get<std::string>().empty())
            m.dest_path = it->get<std::string>();
        else
            m.dest_path = find_destination(p, candidates, app->versionName);
        models.push_back(std::move(m));
    }
    // Names are compared first and version numbers only within the same name; full ties keep the
    // catalogue's order.
    std::stable_sort(models.begin(), models.end(), [](const PluginModel &a, const PluginModel &b) {
        if (a.render_app->appName != b.render_app->appName) return a.render_app->appName < b.render_app->appName;
        return a.render_app->versionNumber < b.render_app->versionNumber;
    });
    return models;
}

std::vector<PluginModel> build_models() {
    return build_models(platform::current(), render_apps(), iniSettings().plugins(), folders().program,
                        resource_folder());
}

std::string plugins_setting(const std::vector<PluginModel> &models) {
    nlohmann::json object = nlohmann::json::object();
    // Keys are the full names that build_models looks up again. Versions without a destination are
    // left out, so they are searched for anew next time.
    for (const PluginModel &m : models)
        if (m.dest_path) object[m.full_name()] = *m.dest_path;
    return object.dump();
}

void save_to_ini(const std::vector<PluginModel> &models) { iniSettings().set_plugins(plugins_setting(models)); }

InstallOutcome install(const PluginModel &model) {
    const fs::path source(model.source_path);
    std::error_code ec;
    // Checked before the target so that a missing source gets its own result, which the caller can
    // tell from an ordinary failure.
    if (!fs::is_directory(source, ec)) {
        logf("The plugin source folder \"{}\" is missing", model.source_path);
        return {InstallationResult::missing_source,
                "The plugin's own folder \"" + model.source_path + "\" is missing."};
    }
    auto fail = [&](const std::string &reason) {
        logf("Could not install the {} plugin: {}", model.full_name(), reason);
        return InstallOutcome{InstallationResult::failure, reason};
    };
    if (!model.dest_path || model.dest_path->empty()) return fail("No target folder is set.");
    const fs::path dest(*model.dest_path);
    const fs::path target(model.full_dest_path());

    // Copying a folder into itself would never end.
    if (isWithin(dest, source))
        return fail("The target folder \"" + dest.string() + "\" lies inside the plugin's own folder \"" +
                    source.string() + "\". Please choose another target folder.");
    // Nothing is overwritten or merged: an existing entry, even a dangling link, has to be removed
    // before installing again.
    if (present(target)) return fail("\"" + target.string() + "\" is already there.");

    // Missing parents are made too. The call reports false for a folder that already exists, so
    // the error code and a second look decide, not its return value. By now the target is known to
    // lie outside the source, so no folder is made in there.
    fs::create_directories(dest, ec);
    if (ec || !fs::is_directory(dest))
        return fail("The target folder \"" + dest.string() + "\" could not be made (" +
                    (ec ? why(ec) : std::string("a file of that name is in the way")) + ").");
    // Adding an entry to a folder takes both write and search permission.
    if (::access(dest.c_str(), W_OK | X_OK) != 0)
        return fail("There is no permission to write in the target folder \"" + dest.string() + "\".");

    const fs::path aside = siblingFor(target, "installing");
    // Links inside the plug-in are copied as links, not as the files they point to.
    fs::copy(source, aside, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // The rename runs only after a complete copy; a failure of either step ends in the same
    // cleanup below.
    if (!ec) fs::rename(aside, target, ec);
    if (ec) {
        logf("Unable to copy folder from \"{}\" to \"{}\": {}", model.source_path, target.string(), ec.message());
        // A separate code for the cleanup and the checks keeps ec intact for the reason given at
        // the end.
        std::error_code ignored;
        removeAll(aside, ignored);
        if (!fs::is_directory(source, ignored))
            return {InstallationResult::missing_source,
                    "The plugin's own folder \"" + model.source_path + "\" vanished while it was copied."};
        if (!fs::is_directory(dest, ignored))
            return fail("The target folder \"" + dest.string() + "\" vanished while the plugin was copied.");
        return fail("Copying \"" + source.string() + "\" to \"" + target.string() + "\" failed (" + why(ec) + ").");
    }
    if (!present(target)) return fail("\"" + target.string() + "\" is not there after copying.");
    logf("Installed the {} plugin in \"{}\"", model.full_name(), target.string());
    return {InstallationResult::success, {}};
}

InstallOutcome uninstall(const PluginModel &model) {
    auto fail = [&](const std::string &reason) {
        logf("Unable to delete folder at \"{}\": {}", model.full_dest_path(), reason);
        return InstallOutcome{InstallationResult::failure, reason};
    };
    if (!model.dest_path) return fail("No target folder is set.");
    const fs::path target(model.full_dest_path());
    // Removing what is not there counts as done, so a repeated removal succeeds.
    if (!present(target)) return {InstallationResult::success, {}};
    // A target folder chosen at the agent's own resources would make the shipped copy look installed.
    if (isWithin(model.source_path, target) || isWithin(target, model.source_path))
        return fail("\"" + target.string() + "\" is the agent's own copy of the plugin and is not deleted.");

    std::error_code ec;
    const fs::path aside = siblingFor(target, "removing");
    // If this rename fails, the plug-in is still whole in its old place. Once it succeeds, the
    // target name is free even when deleting fails later, which is why that message points to the
    // hidden folder.
    fs::rename(target, aside, ec);
    if (ec) return fail("\"" + target.string() + "\" could not be removed (" + why(ec) + ").");
    if (!removeAll(aside, ec))
        return fail("Some files of the plugin could not be deleted (" + why(ec) + "); they are left in \"" +
                    aside.string() + "\".");
    logf("Removed the {} plugin from \"{}\"", model.full_name(), target.string());
    return {InstallationResult::success, {}};
}

FileBrowser file_browser(const platform::Platform &p) {
    // Windows is recognised from the platform object at run time, while macOS and Linux are told
    // apart when compiling.
    if (p.isPc()) return FileBrowser::Explorer;
#ifdef __APPLE__
    return FileBrowser::Finder;
#else
    return FileBrowser::Linux;
#endif
}

std::string file_browser_name(FileBrowser browser) {
    switch (browser) {
    case FileBrowser::Explorer: return "Explorer";
    case FileBrowser::Finder: return "Finder";
    case FileBrowser::Linux: break;
    }
    return "your file manager";
}

std::vector<std::string> file_browser_command(FileBrowser browser, const std::string &path, bool select_path) {
    switch (browser) {
    case FileBrowser::Explorer:
        // Switch and path form a single argument, as in "/select,C:\a\b".
        return select_path ? std::vector<std::string>{"explorer", "/select," + path}
                           : std::vector<std::string>{"explorer", path};
    // The -R switch reveals the entry in its folder, so select_path makes no difference here.
    case FileBrowser::Finder: return {"open", "-R", path};
    case FileBrowser::Linux: break;
    }
    // The desktop's opener shows folders; selecting an entry is not something it can do.
    if (select_path) {
        const fs::path parent = fs::path(path).parent_path();
        // Asked to select "/a/b", this opens "/a". A bare name has no parent and falls through to
        // opening the path itself.
        if (!parent.empty()) return {"xdg-open", parent.string()};
    }
    return {"xdg-open", path};
}

bool open_in_file_browser(const std::string &path, bool select_path) {
    platform::Platform &p = platform::current();
    const std::vector<std::string> command = file_browser_command(file_browser(p), path, select_path);
    // Every branch of file_browser_command returns at least the program name, so front() has
    // something to return; the rest are passed as arguments.
    const int status = p.runCommand(command.front(), {command.begin() + 1, command.end()});
    // Explorer answers 1 even when it worked.
    const bool ok = status == 0 || (command.front() == "explorer" && status == 1);
    if (!ok) logf("Could not show \"{}\" in the file browser", path);
    return ok;
}

std::string done_text(const PluginModel &model, bool installed) {
    return model.full_name() + (installed ? " plugin installed." : " plugin removed.");
}

}  // namespace plugin_installer
}  // namespace vantorell
