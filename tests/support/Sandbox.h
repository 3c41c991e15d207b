#pragma once
// The private world a test runs the agent's code in: a temporary folder, HOME
// and the XDG folders pointed into it, the agent's folders, log folder and
// settings file there. Everything it changes is put back when it ends; the
// settings stay open on a file that outlives the test's folder, so a later
// test of the same program never writes into a removed folder.
// The environments of the window, login and submission tests extend it.
#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/IniSettings.h"
#include "testutil.h"

#include <QDir>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class Sandbox {
public:
    Sandbox() : savedFolders_(vantorell::folders()), savedLog_(vantorell::LOGDIR) {}
    virtual ~Sandbox() {
        if (settingsOpened_) {
            static testutil::TempDir afterwards;
            vantorell::iniSettings().open(afterwards.str() + "/Vantorell Agent.ini");
        }
        vantorell::folders() = savedFolders_;
        vantorell::setLogDir(savedLog_);
        for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    testutil::TempDir dir;

    // A path inside the sandbox's folder.
    std::string path(const std::string &rel) const { return dir.str() + "/" + rel; }

    // Sets an environment variable for the test's duration.
    void setEnv(const char *name, const std::string &value) {
        const char *old = std::getenv(name);
        savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    // HOME at `home` (made), and XDG_DATA_HOME at its .local/share when asked.
    void useHome(const std::string &home, bool withXdgDataHome = false) {
        QDir().mkpath(QString::fromStdString(home));
        setEnv("HOME", home);
        if (withXdgDataHome) setEnv("XDG_DATA_HOME", home + "/.local/share");
    }
    // The agent's folders for the test.
    void useFolders(const vantorell::Folders &f) { vantorell::folders() = f; }
    void useLogDir(const std::string &log) {
        QDir().mkpath(QString::fromStdString(log));
        vantorell::setLogDir(log);
    }
    // Opens the agent's settings file (in the sandbox unless told otherwise).
    void openSettings(const std::string &file = {}) {
        settingsOpened_ = true;
        vantorell::iniSettings().open(file.empty() ? settingsPath() : file);
    }
    std::string settingsPath() const { return path("Vantorell Agent.ini"); }

private:
    vantorell::Folders savedFolders_;
    std::string savedLog_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
    bool settingsOpened_ = false;
};

}  // namespace testsupport
