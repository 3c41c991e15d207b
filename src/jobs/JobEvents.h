#pragma once
// Turns successive job lists and upload ends into the events the user is told
// of on the desktop: all frames delivered, a job the farm stopped, an upload
// that could not send everything. Each job is announced once per run; what a
// job already was in the first list seen is not news. No widgets, no clock.
#include "jobs/Job.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vantorell {

struct JobEvent {
    enum class Kind { Delivered, Failed, Cancelled, UploadFailed };
    Kind kind;
    std::string job;
    std::string title;
    std::string text;

    bool operator==(const JobEvent &o) const {
        return kind == o.kind && job == o.job && title == o.title && text == o.text;
    }
};

class JobEvents {
public:
    // `ownAgent`: this agent's wire ID; output only arrives for jobs whose
    // destination is this agent (or names none). Empty: every job.
    explicit JobEvents(std::string ownAgent = {}) : ownAgent_(std::move(ownAgent)) {}
    void setOwnAgent(std::string ownAgent) { ownAgent_ = std::move(ownAgent); }

    // A job list from the farm (asked for or pushed). The first one only
    // records where each job stands.
    std::vector<JobEvent> jobList(const std::vector<Job> &jobs);
    // The user cancelled these here: their "cancelled" is not the farm's doing.
    void cancelledHere(const std::vector<std::string> &jobs);
    // An upload ended with `leftOut` files it could not send.
    std::vector<JobEvent> uploadLeftOut(const std::string &job, size_t leftOut);

    // Whether a job list came: until then nothing is known of the jobs.
    bool started() const { return seenList_; }
    // Jobs whose frames are on their way to this agent, by the last list.
    const std::vector<std::string> &arriving() const { return arriving_; }

private:
    bool forHere(const Job &job) const;
    std::string ownAgent_;
    bool seenList_ = false;
    // Per job, what it was last told as (or found as in the first list).
    std::map<std::string, JobEvent::Kind> settled_;
    std::set<std::string> cancelledHere_;
    std::set<std::string> uploadTold_;
    std::vector<std::string> arriving_;
};

}  // namespace vantorell
