#pragma once
// The parts of the running agent the window and its pages use. The agent's
// assembly owns them and hands them down; nothing here looks them up.
#include "core/Clock.h"
#include "jobs/SubmissionParts.h"
#include "ui/kit/KitParts.h"

#include <functional>
#include <memory>

class QWidget;

namespace vantorell {

class AgentDownload;
class AgentState;
class AllGuidsList;
class FarmSettings;
class News;
class Notifications;
class RestartScheduler;
class TractorInterface;
class Versions;

struct AgentParts {
    TractorInterface &farm;
    // The account, the online state and what the farm told.
    AgentState &state;
    // What the farm tunes: intervals, texts, web addresses.
    const FarmSettings &farmSettings;
    Versions &versions;
    Notifications &notes;
    News &news;
    AgentDownload &download;
    RestartScheduler &restart;
    // The saved IDs the user switches between.
    AllGuidsList &guids;
    // The desktop calls the pages make.
    KitParts kit;
    // Where the submit page queues its jobs.
    SubmissionParts submission;
    // Makes the relax page. The games sit beside the GUI, so the assembly
    // names them; unset, there is no relax tab.
    std::function<QWidget *()> relaxPage;
    // The pages' refresh intervals and delays run on it.
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

}  // namespace vantorell
