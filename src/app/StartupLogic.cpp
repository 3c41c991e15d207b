#include "app/StartupLogic.h"

#include <algorithm>

#include "common/Vantorell.h"
#include "core/FarmSettings.h"

#include <cmath>

namespace vantorell {

// Hidden wins over minimized; an empty list lets the new process open its window normally.
std::vector<std::string> restart_arguments(bool windowVisible, bool windowMinimized) {
    if (!windowVisible) return {"-hide"};
    if (windowMinimized) return {"-minimize"};
    return {};
}

std::string scheduled_restart_target(const std::optional<Subversion> &given, const Versions &registry,
                                     const std::string &ownProgram, const platform::Platform &p) {
    if (given) return actual_executable_pathname(*given, p);
    if (auto preferred = get_preferred_subversion(registry)) return actual_executable_pathname(*preferred, p);
    return ownProgram;
}

std::optional<Subversion> farm_restart_subversion(double version, const Versions &registry) {
    if (version == 0.0) return std::nullopt;
    // Compared with a tolerance because equal version numbers may differ in their last bits as
    // doubles. A number that matches no installed build gives the same empty result as 0.0.
    for (const auto &s : registry.subversions)
        if (std::abs(s.number - version) < 1e-9) return s;  // as the tractor matched it
    return std::nullopt;
}

bool should_actually_quit(bool online, const std::function<std::optional<bool>()> &farmSaysOkay,
                          const std::function<bool()> &userSaysQuit) {
    if (!online) return true;
    // Asked only when online, and the user only after a clear no from the farm: a missing answer
    // must not block quitting.
    const std::optional<bool> okay = farmSaysOkay();
    if (!okay || *okay) return true;
    return userSaysQuit();
}

bool keep_awake_wanted(bool userAllowsSleep, bool hasRegisteringJob, bool okayToQuitForSleep) {
    if (userAllowsSleep) return false;
    // Without a registering job the machine still stays awake until the farm has said that sleep
    // is fine.
    return hasRegisteringJob || !okayToQuitForSleep;
}

long long sleep_check_interval_ms(const FarmSettings &farm, bool okayToQuitForSleep) {
    return farm.getInt(okayToQuitForSleep ? "PreventSleepColdUpdateInterval" : "PreventSleepHotUpdateInterval");
}

std::string running_build_line(const platform::Platform &p, bool isBase, const std::string &fullVersion,
                               const std::string &programFolder) {
    if (p.isMac()) return fmt::format("Agent {} running from \"{}\"", fullVersion, programFolder);
    return fmt::format("Agent {} running as {} from \"{}\"", fullVersion, isBase ? "base version" : "subversion",
                       programFolder);
}

std::string active_host_name(const platform::Platform &p) {
    const std::string host = p.hostName();
    // Cuts at the first dot, "barn.local" becoming "barn"; without a dot, find gives npos and the
    // whole name stays.
    return host.substr(0, host.find('.'));
}

std::optional<std::string> owner_mismatch_message(const platform::Platform &p,
                                                  const std::optional<std::string> &storedHost,
                                                  const std::optional<std::string> &storedUser) {
    if (!p.isPc()) return std::nullopt;
    // A new installation has no stored owner yet, which is no mismatch; start-up stores the names
    // after this check. The host is stored in its short form, so it must be compared in that form
    // too.
    if (!storedHost || !storedUser || storedHost->empty() || storedUser->empty()) return std::nullopt;
    if (*storedHost == active_host_name(p) && *storedUser == p.userName()) return std::nullopt;
    return fmt::format(
        "This agent installation is for the exclusive use of machine and user \"{}\\{}\". The Vantorell agent "
        "requires a unique installation for each user account on each machine. Please install the agent in a "
        "new location just for you.",
        *storedHost, *storedUser);
}

bool SystemRunAtStartupRegistry::isUserAnAdmin() { return false; }

std::unique_ptr<RunKey> SystemRunAtStartupRegistry::openRunKeyForWriting() {
    throw StartupError("The registry cannot be reached on this system");
}

void toggle_run_at_startup(const platform::Platform &p, RunAtStartupRegistry &registry,
                           const std::string &baseVersionFolder) {
    // Thrown outside the try block, so missing rights reach the caller, while a failure in the
    // steps below is only logged.
    if (!registry.isUserAnAdmin()) throw StartupError("Administrator rights are needed to change running at startup");
    try {
        std::unique_ptr<RunKey> key = registry.openRunKeyForWriting();
        const RunValueReader reader = [&key] { return key->read(); };
        if (doesRunAtStartup(p, reader)) {
            log("Stopping agent from running at startup");
            key->deleteValue();
        } else {
            // The quotes keep a path with spaces in one piece, and the switch stays outside them
            // as an argument of its own.
            const std::string command = "\"" + p.joinPath(baseVersionFolder, "Vantorell Agent.exe") + "\" -hide";
            logf("Setting agent to run at startup: {}", command);
            key->writeString(command);
        }
    } catch (...) {
        logException(std::current_exception());
    }
}

namespace {
// "job1", "job1 and job2", "job1, job2 and 3 more jobs".
std::string jobNames(const std::vector<std::string> &jobs) {
    const size_t shown = jobs.size() > 3 ? 2 : jobs.size();
    std::string text;
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) text += i + 1 == jobs.size() ? " and " : ", ";
        text += jobs[i];
    }
    if (shown < jobs.size()) text += " and " + std::to_string(jobs.size() - shown) + " more jobs";
    return text;
}
}  // namespace

std::optional<std::string> quit_upload_question(const std::string &job, long long done, long long total,
                                                const std::vector<std::string> &arriving) {
    if (job.empty() && arriving.empty()) return std::nullopt;
    std::string what;
    std::string stops;
    if (!job.empty()) {
        const long long percent = total > 0 ? std::clamp(done * 100 / total, 0LL, 100LL) : 0;
        what = "An upload is under way";
        stops = "sending " + job + " (" + std::to_string(percent) + "% sent)";
    }
    if (!arriving.empty()) {
        what += what.empty() ? "Frames of " + jobNames(arriving) + " are arriving"
                             : " and frames of " + jobNames(arriving) + " are arriving";
        stops += (stops.empty() ? "" : " and ") + std::string("receiving the frames");
    }
    const bool both = !job.empty() && !arriving.empty();
    return what + ".\n\nQuitting stops " + stops + ". " +
           (both ? "Both go on from where they" : "It goes on from where it") +
           " stopped when the agent starts again.\n\nQuit anyway?";
}

}  // namespace vantorell
