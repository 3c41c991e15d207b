/*
 * Compares each job list with what was remembered from earlier ones and returns an event only
 * where a job's resting state is new. A job passes through forHere, then settledAs, then the
 * settled_ map, and only what gets past those is worded by describe. Upload failures take a
 * separate path with their own memory, so they neither affect nor depend on the job lists.
 */
#include "jobs/JobEvents.h"

#include <fmt/format.h>

#include <optional>

namespace vantorell {

namespace {

std::string frames(long long count) { return count == 1 ? "1 frame" : fmt::format("{} frames", count); }

// Where a job has come to rest, if it has.
std::optional<JobEvent::Kind> settledAs(const Job &job, bool forHere) {
    const std::string state = job.clientstate().value_or("");
    if (state == "downloaded") {
        // Leaves the job unsettled rather than settled silently, so nothing is recorded for it in
        // settled_.
        if (!forHere) return std::nullopt;
        return JobEvent::Kind::Delivered;
    }
    if (state == "auto-cancelled") return JobEvent::Kind::Failed;
    if (state == "cancelled") return JobEvent::Kind::Cancelled;
    return std::nullopt;
}

JobEvent describe(JobEvent::Kind kind, const Job &job) {
    const std::string name = job.jobname().value_or("");
    switch (kind) {
    case JobEvent::Kind::Delivered: {
        // The output figure stands in only when the frame count is absent; a frame count of 0
        // stays 0 and gives the wording without a number.
        const long long count = job.framecount().value_or(job.output().value_or(0));
        std::string text = count > 0 ? fmt::format("All {} of {} are delivered", frames(count), name)
                                     : fmt::format("All frames of {} are delivered", name);
        if (const auto folder = job.outputfolder(); folder && !folder->empty()) text += " to " + *folder;
        return {kind, name, name + " is done", text + "."};
    }
    case JobEvent::Kind::Failed:
        return {kind, name, name + " failed", "The farm stopped " + name + " before all its frames were rendered."};
    case JobEvent::Kind::Cancelled: return {kind, name, name + " was cancelled", "The farm cancelled " + name + "."};
    case JobEvent::Kind::UploadFailed: break;
    }
    return {kind, name, name, ""};
}

}  // namespace

bool JobEvents::forHere(const Job &job) const {
    const auto destination = job.destination();
    return ownAgent_.empty() || !destination || destination->empty() || *destination == ownAgent_;
}

std::vector<JobEvent> JobEvents::jobList(const std::vector<Job> &jobs) {
    std::vector<JobEvent> events;
    arriving_.clear();
    for (const Job &job : jobs) {
        const auto name = job.jobname();
        if (!name || name->empty()) continue;
        const bool here = forHere(job);
        if (here && job.clientstate().value_or("") == "downloading") arriving_.push_back(*name);
        const auto kind = settledAs(job, here);
        if (!kind) continue;
        const auto it = settled_.find(*name);
        if (it != settled_.end() && it->second == *kind) continue;
        // Recorded before the silent cases below, so a job skipped there stays quiet in later
        // lists too. A different resting state, say Failed and then Delivered, is still announced.
        settled_[*name] = *kind;
        // The user's own cancel is no news; a job found at rest in the first
        // list ended before this run.
        if (!seenList_ || (*kind == JobEvent::Kind::Cancelled && cancelledHere_.count(*name))) continue;
        events.push_back(describe(*kind, job));
    }
    // Set after the loop so the whole first list stays silent; an empty first list counts as well.
    seenList_ = true;
    return events;
}

void JobEvents::cancelledHere(const std::vector<std::string> &jobs) { cancelledHere_.insert(jobs.begin(), jobs.end()); }

std::vector<JobEvent> JobEvents::uploadLeftOut(const std::string &job, size_t leftOut) {
    // Zero is tested first, so a complete upload does not use up the job's single announcement.
    if (leftOut == 0 || !uploadTold_.insert(job).second) return {};
    const std::string files = leftOut == 1 ? "1 file" : fmt::format("{} files", leftOut);
    return {{JobEvent::Kind::UploadFailed, job, "Upload of " + job + " incomplete",
             fmt::format("{} of {} could not be sent; the rest went to the farm.", files, job)}};
}

}  // namespace vantorell
