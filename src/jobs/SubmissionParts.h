#pragma once
// What queueing a submission reaches: the agent's job queue, its farm link,
// the plug-in's watch file, what the farm already delivered, the output names
// last shown, the agent's state (account, what the farm told) and the farm
// settings it is checked against. The agent's assembly makes one and hands it
// to the submit page, the control channel and the headless path; tests make
// theirs.
#include "jobs/DeliveredOutput.h"
#include "jobs/FarmRequests.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorell {

class AgentState;
class FarmSettings;
class JobQueue;

struct SubmissionParts {
    // The queue once the agent has opened it; null before.
    std::function<std::shared_ptr<JobQueue>()> queue;
    // Null: nothing answers (no tractor runs).
    FarmRequests *farmLink = nullptr;
    // The plug-in's job is dealt with: its watch file goes.
    std::function<void()> pluginJobDone;
    // Files the folder analysis leaves out; null: nothing counts as delivered.
    const DeliveredOutput *delivered = nullptr;
    // The output names of the jobs the job status table showed last; unset,
    // no names are known.
    std::function<std::vector<std::string>()> recentOutputNames;
    // The account jobs are queued for; what preregistration tells lands here.
    AgentState *state = nullptr;
    // The characters a name may not hold, and the like; the agent's own.
    const FarmSettings *farmSettings = nullptr;

    FarmRequests &farm() const {
        static NoFarmRequests none;
        return farmLink ? *farmLink : none;
    }
    std::shared_ptr<JobQueue> openQueue() const { return queue ? queue() : nullptr; }
    // The queue, which must be open.
    JobQueue &requireQueue() const {
        const std::shared_ptr<JobQueue> q = openQueue();
        if (!q) throw std::logic_error("The job queue is not open");
        return *q;  // the agent keeps it open for its whole run
    }
    AgentState &requireState() const {
        if (!state) throw std::logic_error("No agent state to submit with");
        return *state;
    }
    const FarmSettings &requireFarmSettings() const {
        if (!farmSettings) throw std::logic_error("No farm settings to submit with");
        return *farmSettings;
    }
    void donePluginJob() const {
        if (pluginJobDone) pluginJobDone();
    }
};

}  // namespace vantorell
