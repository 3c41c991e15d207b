#include "app/AgentContext.h"

#include "jobs/DeliveredOutput.h"

namespace vantorell {

AgentContext::AgentContext()
    : tractor([this] { return TractorSetup::fromAgent(versions); }),
      ui(AgentParts{tractor, versions, notifications, news, agentDownload, restartScheduler}) {
    setDeliveredOutput(&outputTracker);
}

AgentContext::~AgentContext() { setDeliveredOutput(nullptr); }

AgentParts AgentContext::parts() {
    return AgentParts{tractor, versions, notifications, news, agentDownload, restartScheduler};
}

}  // namespace vantorell
