// Installing the Cinema 4D plug-in folder: finding each version's plug-in
// folder, installing and removing it, and failing without leaving half a copy.
#include "core/platform/stub/StubPlatform.h"
#include "jobs/PluginInstaller.h"
#include "pipeline_env.h"

#include <gtest/gtest.h>

#include <QDirIterator>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantorell;
namespace pi = vantorell::plugin_installer;

namespace {

// Gives each test a sandbox with a small shipped plug-in folder in it, and keeps XDG_CONFIG_HOME
// out of the way while the test runs, since the search for preferences folders depends on it.
class PluginInstall : public pipeline_env::Sandbox {
protected:
    std::string resources, source, savedXdgConfig;
    // Tells a variable that was not set from one set to empty text; savedXdgConfig is empty in
    // both cases, but TearDown must restore them differently.
    bool hadXdgConfig = false;

    void SetUp() override {
        Sandbox::SetUp();
        // The value is copied into a string before the variable is removed, because the pointer
        // from getenv need not stay valid after that.
        if (const char *x = std::getenv("XDG_CONFIG_HOME")) hadXdgConfig = true, savedXdgConfig = x;
        unsetenv("XDG_CONFIG_HOME");
        resources = path("resources");
        source = resources + "/Vantorell for C4D";
        // These two files make a tree of four entries: the .pyp file, res, res/strings and en.txt.
        // Other tests rely on that count to tell that the shipped copy is whole.
        write(source + "/vantorell_c4d.pyp", "# the command\n");
        write(source + "/res/strings/en.txt", "strings\n");
    }
    void TearDown() override {
        if (hadXdgConfig) setenv("XDG_CONFIG_HOME", savedXdgConfig.c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        Sandbox::TearDown();
    }

    // The setting is JSON text that maps a version's name to its remembered folder; the default
    // remembers none.
    std::vector<PluginModel> models(const std::string &setting = "{}") {
        return pi::build_models(platform::current(), render_apps(), setting, program, resources);
    }
    // Returns a reference into the given list. With a temporary list, as in byName(models(), ...),
    // it is valid only until the end of that full expression, so anything kept longer must be
    // copied.
    static const PluginModel &byName(const std::vector<PluginModel> &ms, const std::string &name) {
        for (const PluginModel &m : ms)
            if (m.full_name() == name) return m;
        // There is nothing to refer to, so a misspelt name ends the test with an exception instead
        // of a misleading comparison.
        throw std::runtime_error("no model " + name);
    }
    // Takes a copy of a model that build_models made and changes only its destination, so its name
    // and source stay realistic.
    PluginModel modelAt(const std::string &dest) {
        PluginModel m = byName(models(), "Cinema4D 2024");
        m.dest_path = dest;
        return m;
    }
    // The entries are relative paths as tree() gives them, so this drops whatever starts with
    // "log" at the top of the folder, along with its contents.
    static QStringList withoutLog(const QStringList &entries) {
        QStringList kept;
        for (const QString &e : entries)
            if (!e.startsWith("/log")) kept << e;
        return kept;
    }
    // Every entry below the folder, relative, sorted: what a failure must leave as it was.
    static QStringList tree(const std::string &folder) {
        QStringList all;
        const QString root = QString::fromStdString(folder);
        // Hidden and system entries are included so that a leftover temporary copy cannot go
        // unnoticed. The iterator promises no order, hence the sort before lists are compared. A
        // folder that does not exist gives an empty list.
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) all << it.next().mid(root.size());
        all.sort();
        return all;
    }
};

TEST_F(PluginInstall, FindsEachVersionsFolderInEitherFormOfThePreferencesFolder) {
    mkdir(home + "/Library/Preferences/MAXON/Cinema 4D 2024_4A8F12");
    mkdir(home + "/Library/Preferences/MAXON/Cinema 4D 2025.bak");  // the extension is dropped first
    mkdir(home + "/.config/MAXON/Cinema 4D S26_X");
    write(home + "/.config/MAXON/Cinema 4D 2023_file");  // a file is no preferences folder
    mkdir(home + "/.config/MAXON/Maxon Cinema 4D 2026");  // does not begin with "Cinema 4D "

    const std::vector<PluginModel> ms = models();
    std::vector<std::string> order;
    for (const PluginModel &m : ms) order.push_back(m.full_name());
    // Every version is listed, oldest first, whether or not a folder was found for it.
    EXPECT_EQ(order, (std::vector<std::string>{"Cinema4D S24", "Cinema4D R25", "Cinema4D S26", "Cinema4D 2023",
                                                "Cinema4D 2024", "Cinema4D 2025", "Cinema4D 2026"}));
    EXPECT_EQ(byName(ms, "Cinema4D 2024").dest_path, home + "/Library/Preferences/MAXON/Cinema 4D 2024_4A8F12/Plugins");
    EXPECT_EQ(byName(ms, "Cinema4D 2025").dest_path, home + "/Library/Preferences/MAXON/Cinema 4D 2025.bak/Plugins");
    EXPECT_EQ(byName(ms, "Cinema4D S26").dest_path, home + "/.config/MAXON/Cinema 4D S26_X/Plugins");
    // S24 has nothing on disk, 2023 has only a file and 2026 only a folder whose name begins
    // wrongly. None gets a destination, and is_installed has to cope with its absence.
    for (const char *none : {"Cinema4D S24", "Cinema4D 2023", "Cinema4D 2026"}) {
        EXPECT_FALSE(byName(ms, none).dest_path) << none;
        EXPECT_FALSE(byName(ms, none).is_installed()) << none;
    }
    for (const PluginModel &m : ms) EXPECT_EQ(m.source_path, source);

    // XDG_CONFIG_HOME moves the Linux form.
    setenv("XDG_CONFIG_HOME", path("cfg").c_str(), 1);
    mkdir(path("cfg/MAXON/Cinema 4D 2026_Z"));
    EXPECT_EQ(byName(models(), "Cinema4D 2026").dest_path, path("cfg/MAXON/Cinema 4D 2026_Z/Plugins"));
    // The S26 folder still exists under .config, but the variable replaces that place instead of
    // adding a second one.
    EXPECT_FALSE(byName(models(), "Cinema4D S26").dest_path);
}

TEST_F(PluginInstall, ARememberedFolderWinsAndUnreadableSettingsCountAsNone) {
    mkdir(home + "/Library/Preferences/MAXON/Cinema 4D 2024");
    const std::string found = home + "/Library/Preferences/MAXON/Cinema 4D 2024/Plugins";
    // The remembered folder is taken as written: this test never creates it, no "Plugins" is
    // added, and it beats the preferences folder that does exist.
    EXPECT_EQ(byName(models(R"({"Cinema4D 2024": "/opt/c4d/plugins"})"), "Cinema4D 2024").dest_path,
              "/opt/c4d/plugins");
    // Broken text, JSON that is no object, and an entry that is a number or empty all lead back to
    // the searched folder instead of an error.
    for (const char *bad : {"", "not json", "[1, 2]", R"({"Cinema4D 2024": 5})", R"({"Cinema4D 2024": ""})"})
        EXPECT_EQ(byName(models(bad), "Cinema4D 2024").dest_path, found) << bad;
}

TEST_F(PluginInstall, DestinationsAreRememberedInTheSetting) {
    std::vector<PluginModel> ms = models();
    // Called only for its exception: if the version were missing, the loop below would change
    // nothing. The loop is needed because byName gives read-only access.
    byName(ms, "Cinema4D 2024");
    for (PluginModel &m : ms)
        if (m.full_name() == "Cinema4D 2024") m.dest_path = "/a/b";
    pi::save_to_ini(ms);
    // Versions without a destination are not written, so the setting holds this one entry.
    EXPECT_EQ(iniSettings().plugins(), R"({"Cinema4D 2024":"/a/b"})");
    // Without arguments build_models reads the stored setting, which closes the circle from saving
    // to loading.
    EXPECT_EQ(byName(pi::build_models(), "Cinema4D 2024").dest_path, "/a/b");
}

TEST_F(PluginInstall, WindowsLooksUnderAppDataAndBesideTheProgram) {
    // The stub stands in for Windows: paths join with a backslash, and only folders named through
    // addDir exist.
    platform::StubPlatform stub('\\');
    stub.setEnv("APPDATA", "C:\\Users\\ann\\AppData\\Roaming");
    stub.addDir("C:\\Users\\ann\\AppData\\Roaming\\MAXON\\Cinema 4D 2024_12AB");
    stub.addDir("C:\\Program Files\\Vantorell\\Vantorell for C4D");
    const auto ms = pi::build_models(stub, render_apps(), "{}", "C:\\Program Files\\Vantorell", "C:\\res");
    EXPECT_EQ(byName(ms, "Cinema4D 2024").dest_path, "C:\\Users\\ann\\AppData\\Roaming\\MAXON\\Cinema 4D 2024_12AB\\Plugins");
    EXPECT_EQ(byName(ms, "Cinema4D 2024").source_path, "C:\\Program Files\\Vantorell\\Vantorell for C4D");
    EXPECT_FALSE(byName(ms, "Cinema4D 2023").dest_path);

    stub.unsetEnv("APPDATA");
    // Without APPDATA there is no place to search, and the list is empty rather than holding a
    // path built on nothing.
    EXPECT_TRUE(pi::preferences_roots(stub).empty());
}

TEST_F(PluginInstall, TheSourceIsThePlatformsOwnPlaceThenTheResourceFolder) {
    platform::StubPlatform mac('/');
    mac.addDir("/Applications/Vantorell.app/Contents/Resources/Vantorell for C4D");
    mac.addDir("/res/Vantorell for C4D");
    // Both candidate folders exist here, and the bundle's own one wins over the resource folder.
    EXPECT_EQ(pi::source_path(mac, "/Applications/Vantorell.app/Contents/MacOS", "/res"),
              "/Applications/Vantorell.app/Contents/Resources/Vantorell for C4D");
    EXPECT_EQ(pi::source_path(mac, "/opt/vantorell/bin", "/res"), "/res/Vantorell for C4D");
    // When neither folder exists the platform's own place is still returned, worked out from the
    // program folder: /opt/vantorell/bin leads to /opt/vantorell/Resources. The caller therefore
    // cannot take the path as proof that the source is there.
    EXPECT_EQ(pi::source_path(mac, "/opt/vantorell/bin", "/nowhere"), "/opt/vantorell/Resources/Vantorell for C4D");
}

TEST_F(PluginInstall, InstallsAndUninstallsThroughAHiddenSibling) {
    const std::string dest = home + "/prefs/Cinema 4D 2024/Plugins";  // made with its parents
    PluginModel m = modelAt(dest);
    EXPECT_FALSE(m.is_installed());
    const InstallOutcome in = pi::install(m);
    ASSERT_EQ(in.result, InstallationResult::success) << in.reason;
    EXPECT_TRUE(m.is_installed());
    // Paths are relative to each root, so equal lists mean the copy has the same shape as the
    // source; file contents are not compared.
    EXPECT_EQ(tree(m.full_dest_path()), tree(source));
    // Listing the whole destination also shows that no temporary folder stayed beside the plug-in.
    EXPECT_EQ(tree(dest), (QStringList{"/Vantorell for C4D", "/Vantorell for C4D/res",
                                       "/Vantorell for C4D/res/strings", "/Vantorell for C4D/res/strings/en.txt",
                                       "/Vantorell for C4D/vantorell_c4d.pyp"}));

    // A second install finds it there and changes nothing.
    EXPECT_EQ(pi::install(m).result, InstallationResult::failure);

    const InstallOutcome out = pi::uninstall(m);
    ASSERT_TRUE(out.ok()) << out.reason;
    EXPECT_FALSE(m.is_installed());
    EXPECT_TRUE(tree(dest).isEmpty());
    EXPECT_EQ(tree(source).size(), 4);  // the shipped copy is untouched

    // Deleted by hand meanwhile: nothing to do, and no failure.
    EXPECT_TRUE(pi::uninstall(m).ok());
}

TEST_F(PluginInstall, FailuresSayWhyAndLeaveNothingBehind) {
    // A folder cannot be made beneath a plain file, which gives one row a failure that does not
    // depend on permissions.
    write(path("blocker"), "a file where a folder should be");
    struct Case {
        const char *what;
        std::string dest;
        std::string modelSource;
        InstallationResult result;
        std::string reasonHas;
    };
    // A destination within the source would make the plug-in a copy inside itself. The "/res/.."
    // path leads back to the source folder once it is resolved, so it is refused for the same
    // reason. A missing source has a result of its own, apart from plain failure.
    const std::vector<Case> cases = {
        {"destination inside the source", source + "/res", source, InstallationResult::failure,
         "lies inside the plugin's own folder"},
        {"destination is the source's parent seen through \"..\"", source + "/res/..", source,
         InstallationResult::failure, "lies inside the plugin's own folder"},
        {"a file in the way", path("blocker") + "/Plugins", source, InstallationResult::failure, "could not be made"},
        {"no source", path("dest"), path("gone/Vantorell for C4D"), InstallationResult::missing_source, "is missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The snapshot covers the whole sandbox, not just the destination, so a change to the
        // source or a stray folder elsewhere shows up too.
        const QStringList before = tree(tmp.str());
        PluginModel m = modelAt(c.dest);
        m.source_path = c.modelSource;
        const InstallOutcome o = pi::install(m);
        EXPECT_EQ(o.result, c.result);
        EXPECT_NE(o.reason.find(c.reasonHas), std::string::npos) << o.reason;
        EXPECT_EQ(withoutLog(tree(tmp.str())), withoutLog(before));
    }
}

TEST_F(PluginInstall, TheShippedCopyIsNeverUninstalled) {
    // The plug-in's folder name added to this destination gives the source path itself, so the
    // shipped copy looks like an installation and only the check in uninstall protects it.
    PluginModel m = modelAt(resources);  // the target folder chosen is the resource folder itself
    EXPECT_TRUE(m.is_installed());
    const InstallOutcome o = pi::uninstall(m);
    EXPECT_EQ(o.result, InstallationResult::failure);
    EXPECT_NE(o.reason.find("agent's own copy"), std::string::npos) << o.reason;
    EXPECT_EQ(tree(source).size(), 4);
}

// Permission failures, played by an unprivileged child (root may write anywhere).
TEST_F(PluginInstall, NoPermissionFailsCleanly) {
    // Permission bits do not hold root back, so a test started as root has to drop its rights in
    // the child. Otherwise the child already runs without them.
    const bool root = ::geteuid() == 0;
    const std::string readOnly = path("ro/Plugins"), writable = path("rw/Plugins");
    mkdir(readOnly);
    mkdir(writable);
    // This file is made unreadable below: a copy that has already begun must fail on it, which the
    // read-only destination cannot show.
    write(source + "/secret.bin", "unreadable");
    write(path("rw/Plugins/Vantorell for C4D.keep"), "");  // something to see unchanged
    // Everyone may enter and read the sandbox; only rw/Plugins may be written.
    for (QString p : QStringList{tmp.path(), QString::fromStdString(path("ro")), QString::fromStdString(path("rw")),
                                 QString::fromStdString(resources), QString::fromStdString(source),
                                 QString::fromStdString(source + "/res"), QString::fromStdString(source + "/res/strings")})
        ::chmod(p.toLocal8Bit().constData(), 0755);
    ::chmod(readOnly.c_str(), 0555);
    ::chmod(writable.c_str(), 0777);
    ::chmod((source + "/secret.bin").c_str(), 0000);
    // The modes are set outright so that the result does not depend on the umask; secret.bin must
    // be the only file the child cannot read.
    for (const char *f : {"/vantorell_c4d.pyp", "/res/strings/en.txt"}) ::chmod((source + f).c_str(), 0644);

    const std::string report = path("report.txt");
    ::chmod(path("").c_str(), 0777);
    PluginModel ro = modelAt(readOnly), rw = modelAt(writable);
    testutil::HoldingChild child([&] {
        // The group goes first: once the user is no longer root, the process may not change its
        // group any more.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        const InstallOutcome a = pi::install(ro);
        const InstallOutcome b = pi::install(rw);
        // The child is a process of its own, so its results come back through a file. The parent
        // reads four lines, a number and a reason for each installation, which works only while a
        // reason contains no line break.
        std::ofstream(report) << int(a.result) << "\n" << a.reason << "\n" << int(b.result) << "\n" << b.reason << "\n";
        return true;
    });
    ASSERT_TRUE(child.held());
    EXPECT_EQ(child.release(), 0);

    std::ifstream in(report);
    std::string aResult, aReason, bResult, bReason;
    std::getline(in, aResult), std::getline(in, aReason), std::getline(in, bResult), std::getline(in, bReason);
    // The result was written as the enum's number, so reordering InstallationResult would break
    // this comparison.
    EXPECT_EQ(aResult, "2");
    EXPECT_NE(aReason.find("no permission to write"), std::string::npos) << aReason;
    // The unreadable file stops the copy halfway: the half copy is gone again.
    EXPECT_EQ(bResult, "2");
    EXPECT_NE(bReason.find("permission denied"), std::string::npos) << bReason;
    EXPECT_TRUE(tree(readOnly).isEmpty());
    // The marker file alone remains: neither part of the plug-in nor a temporary folder was left
    // in the writable destination.
    EXPECT_EQ(tree(writable), QStringList{"/Vantorell for C4D.keep"});
}

TEST_F(PluginInstall, UninstallWithoutPermissionLeavesTheInstallationWhole) {
    const bool root = ::geteuid() == 0;
    const std::string dest = path("locked/Plugins");
    PluginModel m = modelAt(dest);
    // Installing happens with the test's own rights, before the folder is locked.
    ASSERT_TRUE(pi::install(m).ok());
    const QStringList before = tree(dest);
    for (QString p : QStringList{tmp.path(), QString::fromStdString(path("locked"))})
        ::chmod(p.toLocal8Bit().constData(), 0755);
    ::chmod(dest.c_str(), 0555);
    const std::string report = path("report.txt");
    ::chmod(path("").c_str(), 0777);
    testutil::HoldingChild child([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        // Removing or renaming an entry needs write permission on the folder that holds it, and
        // the destination has just lost that.
        const InstallOutcome o = pi::uninstall(m);
        std::ofstream(report) << int(o.result) << "\n" << o.reason << "\n";
        return true;
    });
    ASSERT_TRUE(child.held());
    child.release();
    ::chmod(dest.c_str(), 0755);
    std::ifstream in(report);
    std::string result, reason;
    std::getline(in, result), std::getline(in, reason);
    EXPECT_EQ(result, "2");
    EXPECT_NE(reason.find("could not be removed (permission denied)"), std::string::npos) << reason;
    // Without root the child owns the files further down and could delete them. Equal lists prove
    // that uninstall did not empty the plug-in folder before finding that it could not remove it.
    EXPECT_EQ(tree(dest), before);
}

TEST(PluginFileBrowser, CommandsPerDesktop) {
    struct Case {
        FileBrowser browser;
        bool select;
        std::vector<std::string> command;
    };
    // Explorer takes the path glued to "/select,", as one argument. Finder gets the same command
    // in both modes. The Linux command cannot point at an entry, so selecting opens the parent
    // folder, /p here.
    const std::vector<Case> cases = {
        {FileBrowser::Explorer, true, {"explorer", "/select,/p/Vantorell for C4D"}},
        {FileBrowser::Explorer, false, {"explorer", "/p/Vantorell for C4D"}},
        {FileBrowser::Finder, true, {"open", "-R", "/p/Vantorell for C4D"}},
        {FileBrowser::Finder, false, {"open", "-R", "/p/Vantorell for C4D"}},
        {FileBrowser::Linux, true, {"xdg-open", "/p"}},
        {FileBrowser::Linux, false, {"xdg-open", "/p/Vantorell for C4D"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pi::file_browser_command(c.browser, "/p/Vantorell for C4D", c.select), c.command);
    EXPECT_EQ(pi::file_browser_name(FileBrowser::Explorer), "Explorer");
    EXPECT_EQ(pi::file_browser_name(FileBrowser::Finder), "Finder");

    platform::StubPlatform stub('\\');
    // With the stub as the current platform the command is recorded in its list, where the last
    // line can read it, and no file browser starts.
    platform::setCurrent(&stub);
    EXPECT_TRUE(pi::open_in_file_browser("C:\\p\\x", true));
    // The stub lives on this test's stack, so the global pointer must be cleared before the test
    // returns.
    platform::setCurrent(nullptr);
    EXPECT_EQ(stub.commands, (std::vector<std::vector<std::string>>{{"explorer", "/select,C:\\p\\x"}}));
}

}  // namespace
