#include "app/AgentContext.h"

#include "games/relax/RelaxTab.h"

namespace vantorell {

AgentContext::AgentContext() : tractor([this] { return TractorSetup::fromAgent(versions, state); }), ui(parts()) {}

AgentContext::~AgentContext() = default;

SubmissionParts AgentContext::submission() {
    return SubmissionParts{[this] { return jobQueue; },
                           &tractor,
                           [this] { pluginJobWatcher.delete_file(); },
                           &outputTracker,
                           {},
                           &state,
                           &farmSettings};
}

KitParts AgentContext::kit() { return KitParts{images, animator, desktop}; }

AgentParts AgentContext::parts() {
    return AgentParts{tractor,       state, farmSettings,  versions,
                      notifications, news,  agentDownload, restartScheduler,
                      guids,         kit(), submission(),  [this] { return new RelaxTab(gameSettings, animator); },
                      clock};
}

}  // namespace vantorell
