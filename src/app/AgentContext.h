#pragma once
// The running agent's parts, made and owned in one place. Each part is given
// the others it needs here or by the controller, never looks them up.
#include "core/AgentState.h"
#include "core/OnlyRunningAgent.h"
#include "core/FarmSettings.h"
#include "games/relax/GameSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/PluginJobWatcher.h"
#include "tractor/OutputFileTracker.h"
#include "tractor/Tractor.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"
#include "ui/login/AllGuids.h"
#include "ui/window/AgentParts.h"
#include "ui/window/UI.h"
#include "updates/AgentDownload.h"
#include "updates/News.h"
#include "updates/Notifications.h"
#include "updates/RestartScheduler.h"
#include "updates/Versions.h"

namespace vantorell {

class AgentContext {
public:
    // After the application object; the tractor reads its setup (folders,
    // deployment, settings) when it first starts.
    AgentContext();
    ~AgentContext();
    AgentContext(const AgentContext &) = delete;
    AgentContext &operator=(const AgentContext &) = delete;

    // In the order they depend on each other; destroyed the other way.
    // The shared pictures, loaded by the controller at start-up; the
    // animator of every window's kit widgets; the desktop calls the window
    // and its dialogs make.
    Images images;
    Animator animator;
    DesktopCalls desktop = DesktopCalls::real();
    // Taken by the controller once the settings folder is known; held while
    // the agent runs.
    OnlyRunningAgent singleInstance;
    // The tractor and the farm settings' refresh still reach the process-wide
    // state themselves; every other part is given it from here.
    AgentState &state = Globals();
    // Every interval, back-off and delay of the parts runs on this clock.
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    // The tractor's pieces still read the same farm settings themselves.
    FarmSettings &farmSettings = vantorell::farmSettings();
    // Refreshes the farm settings once online.
    UpdateFarmSettings farmSettingsRefresh{farmSettings};
    Versions versions;
    Notifications notifications;
    News news{farmSettings, clock};
    RestartScheduler restartScheduler{farmSettings, clock};
    AgentDownload agentDownload{versions, farmSettings, clock};
    // The folder analysis asks it which files were delivered.
    OutputFileTracker outputTracker;
    PluginJobWatcher pluginJobWatcher;
    Tractor tractor;
    // Opened by the controller once the settings folder is known.
    std::shared_ptr<JobQueue> jobQueue;
    // The saved IDs; loaded once the window is up.
    AllGuidsList guids{state};
    // The relax games' choices and boards; outlives the window's pages.
    games::GameSettings gameSettings;
    UI ui;

    // Where submissions go: the queue above, the tractor, the watcher's file.
    SubmissionParts submission();
    KitParts kit();
    AgentParts parts();
};

}  // namespace vantorell
