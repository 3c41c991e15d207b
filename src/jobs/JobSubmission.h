#pragma once
// Queueing a validated second stage: one job, or one job per camera or take
// each with its own farm job number; cancelling a submission that will not go
// ahead; and the whole pipeline without the window for headless plug-in jobs.
// GUI thread only.
#include "jobs/Job.h"
#include "jobs/JobBuilder.h"
#include "jobs/PluginJob.h"
#include "jobs/SubmissionParts.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vantorell {

// The names of the new jobs, or the message why nothing was queued.
using QueueResult = std::variant<std::set<std::string>, std::string>;

// `prefix`, or it followed by 2, 3, ... so that no output name of a queued
// job, entry of `folder` or name in `taken` starts with it (compared in lower
// case).
// `queue` null: no queued job is looked at.
std::string choose_unique_prefix(JobQueue *queue, const std::string &folder, const std::string &prefix,
                                 const std::vector<std::string> &taken = {});

// Output names chosen so far in one submission, by output folder.
using TakenOutputNames = std::map<std::string, std::vector<std::string>>;

// One job of the second stage for the account `agentGuid` (the wire form):
// the whole job, or the subscene's. Its output name is kept clear of the
// names in `taken` for the same folder, and added there, and of the names in
// `shown` (the jobs last shown in the status table). The job name and start
// time are left to the caller. Throws SubmitJobError when a Cinema4D take
// folder cannot be created.
Job create_job(JobQueue *queue, const SubmitJobStage2 &stage2, const SubmitJobSubscene *subscene,
               TakenOutputNames &taken, const std::vector<std::string> &shown, const std::string &agentGuid);

// How many jobs queueing makes: one per subscene with frames, else one.
std::size_t queued_job_count(const SubmitJobStage2 &stage2);

// What a submission makes: its jobs and their frames together.
struct SubmissionSize {
    std::size_t jobs = 0;
    long long frames = 0;
};
SubmissionSize submission_size(const SubmitJobStage2 &stage2);
// Said before Submit: "2 jobs, 80 frames", the most the budget lets them
// cost, and that the farm gives the estimate. The agent has prices per unit
// of work but no measure of a frame's work, so it makes no estimate itself.
std::string submission_summary(const SubmitJobStage2 &stage2);

// Queues the job (or its subscene jobs) in state "registering" and wakes the
// tractor. Needs the subfolder anchor and the open job queue of `parts`. The
// job numbers beyond the first are asked from the farm unless
// `more_job_numbers` brings them (fetched ahead, away from the GUI thread).
QueueResult add_to_job_queue(const SubmissionParts &parts, const SubmitJobStage2 &stage2,
                             const std::optional<std::vector<std::string>> &more_job_numbers = std::nullopt);

// Ends a submission that will not go ahead: deletes a throw-away job folder
// and the plug-in watch file that belongs to it. Never fails.
void cancel(const SubmissionParts &parts, const PluginJob &plugin_job);
void cancel(const SubmissionParts &parts, const SubmitJobStage2 &stage2);

// The log line naming the scene's references that lead to no file (the
// first 50 of them).
std::string missing_references_log_line(const std::vector<std::string> &missing);

// Runs the whole pipeline for a plug-in job without the window. "" on
// success, else the message; a failed job is kept as a broken headless
// plug-in job in the job queue.
std::string headless_add_to_job_queue(const SubmissionParts &parts, const PluginJob &plugin_job);

// The note that tells the user a headless job failed (the job itself is kept
// in the queue).
std::string headless_failure_note(const PluginJob &plugin_job, const std::string &failure);

}  // namespace vantorell
