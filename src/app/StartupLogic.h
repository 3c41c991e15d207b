#pragma once
// The start-up controller's decisions that need no window: which build to
// restart into and with which arguments, whether to ask before quitting,
// whether to keep the machine awake, the owner check and the run-at-login
// toggle. Everything reaches the OS through the platform layer.
#include "common/Error.h"
#include "core/FileUtils.h"
#include "core/platform/Platform.h"
#include "updates/Versions.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class FarmSettings;

class StartupError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "StartupError"; }
};

// The one argument a restarted agent gets, from the window's state before it
// was closed: none for a visible window, "-minimize" for a minimised one,
// "-hide" when no window was visible.
std::vector<std::string> restart_arguments(bool windowVisible, bool windowMinimized);

// The program a scheduled restart starts: the given subversion's, else the
// preferred subversion's, else this process's own program.
std::string scheduled_restart_target(const std::optional<Subversion> &given, const Versions &registry,
                                     const std::string &ownProgram, const platform::Platform &p = platform::current());

// The subversion a farm restart names: none for 0.0, else the first installed
// one with exactly that number (none when it is not installed).
std::optional<Subversion> farm_restart_subversion(double version, const Versions &registry);

// Whether an ordinary quit goes ahead. Offline: yes without asking. Online the
// farm is asked; only its "no" makes the user decide.
// `farmSaysOkay`: absent when the farm did not answer in time.
bool should_actually_quit(bool online, const std::function<std::optional<bool>()> &farmSaysOkay,
                          const std::function<bool()> &userSaysQuit);

// What quitting would stop, asked before the farm is: the upload under way
// (`job`, `done` of `total` bytes; no job: none) and the jobs whose frames are
// arriving, in words; absent when nothing is sent or received.
std::optional<std::string> quit_upload_question(const std::string &job, long long done, long long total,
                                                const std::vector<std::string> &arriving = {});

// The keep-awake state: never when the user allows sleep; otherwise while a
// job is still being registered or the farm last said quitting is not fine.
bool keep_awake_wanted(bool userAllowsSleep, bool hasRegisteringJob, bool okayToQuitForSleep);

// Milliseconds to the next sleep check: the cold interval while the farm says
// quitting is fine, the hot one otherwise (farm settings).
long long sleep_check_interval_ms(const FarmSettings &farm, bool okayToQuitForSleep);

// Step 6's line: which build runs and from where.
std::string running_build_line(const platform::Platform &p, bool isBase, const std::string &fullVersion,
                               const std::string &programFolder);

// The machine's host name up to its first dot.
std::string active_host_name(const platform::Platform &p);

// Windows: the error text when the installation belongs to another machine or
// user (both stored names non-empty and either differs); absent otherwise and
// on the macOS family.
std::optional<std::string> owner_mismatch_message(const platform::Platform &p,
                                                  const std::optional<std::string> &storedHost,
                                                  const std::optional<std::string> &storedUser);

// The machine-wide run-at-login key (Windows) and the shell's administrator
// test. Failures are thrown.
class RunKey {
public:
    virtual ~RunKey() = default;  // closes the key
    virtual std::optional<RegistryValue> read() = 0;
    virtual void deleteValue() = 0;
    virtual void writeString(const std::string &data) = 0;
};
class RunAtStartupRegistry {
public:
    virtual ~RunAtStartupRegistry() = default;
    virtual bool isUserAnAdmin() = 0;
    // HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run, for writing.
    virtual std::unique_ptr<RunKey> openRunKeyForWriting() = 0;
};
// The running system's. The platform layer has no registry access yet: it
// refuses every request, so "-togglestartup" fails as without rights.
class SystemRunAtStartupRegistry : public RunAtStartupRegistry {
public:
    bool isUserAnAdmin() override;
    std::unique_ptr<RunKey> openRunKeyForWriting() override;
};

// "-togglestartup": without administrator rights a StartupError; otherwise
// flips the value "Vantorell Agent" (removed when it runs at login, else set
// to the quoted base program and "-hide"). A registry failure is logged with
// its trace and goes no further.
void toggle_run_at_startup(const platform::Platform &p, RunAtStartupRegistry &registry,
                           const std::string &baseVersionFolder);

}  // namespace vantorell
