#pragma once
// What queueing a submission reaches: the agent's job queue, its farm link and
// the plug-in's watch file. The agent's assembly makes one and hands it to the
// submit page, the control channel and the headless path; tests make theirs.
#include "jobs/FarmRequests.h"

#include <functional>
#include <memory>
#include <stdexcept>

namespace vantorell {

class JobQueue;

struct SubmissionParts {
    // The queue once the agent has opened it; null before.
    std::function<std::shared_ptr<JobQueue>()> queue;
    // Null: nothing answers (no tractor runs).
    FarmRequests *farmLink = nullptr;
    // The plug-in's job is dealt with: its watch file goes.
    std::function<void()> pluginJobDone;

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
    void donePluginJob() const {
        if (pluginJobDone) pluginJobDone();
    }
};

}  // namespace vantorell
