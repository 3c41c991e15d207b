/*
 * Turns a second stage into entries of the job queue, undoes a submission that is given up, and
 * runs the same steps from start to end for a plug-in job sent without the window. create_job
 * fills one Job and settles its output name; add_to_job_queue calls it for the whole scene or for
 * each subscene that renders, gives out the job numbers, stores the jobs and only then wakes the
 * farm side. One TakenOutputNames map is passed through those calls, because jobs built together
 * are not in the queue yet and could not see each other's names. Expected failures travel as
 * message strings, while broken preconditions and queue errors are thrown.
 */
#include "jobs/JobSubmission.h"
#include "common/Text.h"

#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/platform/Platform.h"
#include "jobs/FarmRequests.h"
#include "jobs/JobAnalysis.h"
#include "jobs/PluginJobWatcher.h"
#include "jobs/RenderApp.h"
#include "jobs/JobQueue.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace vantorell {

namespace {

platform::Platform &os() { return platform::current(); }

// Copies the analyzer's list into the queue's own file type. A stage without an analyzer gives an
// empty list, not an error.
std::vector<jobqueue::FileInfo> queueFileList(const SubmitJobStage2 &s) {
    std::vector<jobqueue::FileInfo> files;
    if (!s.folder_analyzer) return files;
    const std::vector<FileInfo> &list = s.folder_analyzer->file_info_list();
    files.reserve(list.size());
    for (const FileInfo &f : list) files.push_back(jobqueue::FileInfo{f.rel_pathname, f.size, f.last_modified_time});
    return files;
}

std::string joinNames(const std::set<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// A folder that must never go with a cancelled submission: a file-system
// root, the home folder or one holding it, or one of the agent's own folders
// (the plug-in projects folder excepted: its projects are throw-away copies).
bool isProtectedFolder(const std::string &folder) {
    using submission_paths::comparable;
    // An empty path counts as protected, so nothing is ever deleted on the strength of a missing
    // folder name.
    if (folder.empty() || is_path_inside_agent(folder)) return true;
    const QString f = comparable(folder);
    if (QDir(f).isRoot()) return true;
    // The home folder is the first argument: the question is whether home lies in `folder`. With
    // home at "C:/Users/me", "C:/Users" is protected, but a project in "C:/Users/me/shot" is not.
    return submission_paths::isSameOrInside(os().homeDir(), folder);
}

// These names only widen the set to avoid, so a callback that is unset or throws gives an empty
// list and the submission goes on.
std::vector<std::string> shownOutputNames(const SubmissionParts &parts) {
    if (!parts.recentOutputNames) return {};
    try {
        return parts.recentOutputNames();
    } catch (const std::exception &e) {
        logf("Could not read the shown jobs' output names: {}", e.what());
        return {};
    }
}

// A protected folder is left alone and logged with the same text as a delete that failed. The
// caller gets no result in either case.
void deleteJobFolder(const std::string &root) {
    if (isProtectedFolder(root)) {
        logf("Failed to delete job folder \"{}\" after cancelled submit", root);
        return;
    }
    if (os().removeTree(root))
        logf("Successfully deleted job folder \"{}\" after cancelled submit", root);
    else
        logf("Failed to delete job folder \"{}\" after cancelled submit", root);
}

}  // namespace

// Gathers the names in use from three sources, then tries candidates against them. "shot" with
// "Shot0001.png" and "shot2_0001.png" in the folder gives "shot3": the first two candidates are
// each the start of an existing name.
std::string choose_unique_prefix(JobQueue *queue, const std::string &folder, const std::string &prefix,
                                 const std::vector<std::string> &taken) {
    std::vector<std::string> existing;
    try {
        // A queue that cannot be read costs only its own names; the folder and `taken` are still
        // checked. Jobs whose generic_job is no object, or has no text under "outputname", are
        // passed over.
        if (queue)
            for (const jobqueue::Job &job : queue->jobs(true, true))
                if (job.generic_job.is_object()) {
                    auto it = job.generic_job.find("outputname");
                    if (it != job.generic_job.end() && it->is_string()) existing.push_back(it->get<std::string>());
                }
    } catch (const std::exception &e) {
        logf("Could not read the job queue for output names: {}", e.what());
    }
    // A folder that cannot be listed adds no names.
    if (auto entries = os().listDir(folder))
        for (const platform::DirEntry &entry : *entries) existing.push_back(entry.name);
    existing.insert(existing.end(), taken.begin(), taken.end());
    for (std::string &name : existing) name = asciiLower(std::move(name));

    // The test runs one way: an existing "sho" does not block "shot", but an existing "shot_final"
    // does, as the frames of both would begin alike.
    auto isFree = [&](const std::string &candidate) {
        const std::string lower = asciiLower(candidate);
        return std::none_of(existing.begin(), existing.end(),
                            [&](const std::string &name) { return name.rfind(lower, 0) == 0; });
    };
    if (isFree(prefix)) return prefix;
    // This ends because the list of names is finite, so some number is the start of none of them.
    // Counting starts at 2, as the bare prefix stands for the first.
    for (long long n = 2;; ++n) {
        const std::string candidate = prefix + std::to_string(n);
        if (isFree(candidate)) return candidate;
    }
}

std::string take_folder_name(const std::string &take) {
    // The take's name is the scene's text, not a path: it names one folder
    // inside the output folder, never a way out of it.
    std::string name;
    for (char c : take) {
        // The cast matters where char is signed: bytes of a UTF-8 name from 0x80 up would
        // otherwise be negative, count as below 0x20 and turn into underscores.
        const bool unsafe = c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                            c == '>' || c == '|' || static_cast<unsigned char>(c) < 0x20;
        name += unsafe ? '_' : c;
    }
    // The search also finds nothing in an empty name, so "" becomes "_" and ".." becomes "_..".
    // Different takes can end in one folder: "a/b" and "a:b" both give "a_b", and the output names
    // are then kept apart by `taken`.
    if (name.find_first_not_of('.') == std::string::npos) name.insert(0, "_");  // "", "." and ".."
    return name;
}

Job create_job(JobQueue *queue, const SubmitJobStage2 &s, const SubmitJobSubscene *subscene, TakenOutputNames &taken,
               const std::vector<std::string> &shown, const std::string &agentGuid) {
    const RenderApp &app = *s.render_app;
    // This is a broken precondition, not a message for the user: add_to_job_queue catches
    // SubmitJobError here and lets this one through.
    if (!s.subfolder_anchor_path) throw std::logic_error("A job needs its output subfolder");
    Job job;
    job.set_renderapp(app.fullName);
    job.set_jobfolder(s.root_path);
    std::string scene = s.scene_relative_pathname();
    // The job holds its scene path with backslashes: "scenes/shot.c4d" is stored as
    // "scenes\shot.c4d".
    std::replace(scene.begin(), scene.end(), '/', '\\');
    job.set_scenefile(scene);

    std::string outputFolder = *s.subfolder_anchor_path;
    if (subscene) {
        job.set_subscene(subscene->name);
        // Only Cinema4D takes get a folder each. Subscenes of other applications share the anchor
        // folder and rely on distinct output names alone. The folder must exist before the job is
        // queued, so failing to make it ends the submission.
        if (app.appName == "Cinema4D") {
            outputFolder = os().joinPath(outputFolder, take_folder_name(subscene->name));
            if (!os().isDir(outputFolder) && !os().makeDirs(outputFolder))
                throw SubmitJobError(fmt::format("Could not create output directory: {}", outputFolder));
        }
    }
    // The list and its count must come from the same place. A subscene without a list of its own
    // renders the frames of the whole job.
    if (subscene && !subscene->frame_list.empty()) {
        job.set_framelist(subscene->frame_list);
        job.set_framecount(subscene->processed_frame_list.count);
    } else {
        job.set_framelist(s.frame_list);
        job.set_framecount(s.processed_frame_list.count);
    }
    job.set_outputfolder(outputFolder);
    if (s.may_have_gi_pass && s.processed_gi_frame_list.count >= 1) job.set_giframelist(s.gi_frame_list);
    job.set_renderorder(s.render_order == RenderOrder::default_ ? "random" : renderOrderName(s.render_order));
    const bool needsResolution = s.needs_resolution();
    // A resolution that is needed is set even when empty; one that is not needed is set only when
    // the user gave it.
    if (needsResolution || !s.horz_resolution.empty()) job.set_hres(s.horz_resolution);
    if (needsResolution || !s.vert_resolution.empty()) job.set_vres(s.vert_resolution);
    if (s.power) job.set_power(*s.power);
    job.set_rendereng(s.render_engine);
    job.set_sampling_level(s.sampling_level);
    if (!s.budget.empty()) job.set_budget(s.budget);

    // Subscenes without an output name fall back to the job's, so three cameras sharing "img" in
    // one otherwise empty folder get "img", "img2" and "img3".
    const std::string name = subscene && !subscene->output_name.empty() ? subscene->output_name : s.output_name;
    if (!name.empty()) {
        std::vector<std::string> &inFolder = taken[outputFolder];
        // A copy, so that the shown names are avoided in this call without being recorded in
        // `taken` as names chosen by this submission.
        std::vector<std::string> avoid = inFolder;
        avoid.insert(avoid.end(), shown.begin(), shown.end());
        const std::string unique = choose_unique_prefix(queue, outputFolder, name, avoid);
        inFolder.push_back(unique);
        job.set_outputname(unique);
    }
    job.set_outputformat(s.output_format);
    job.set_email(s.email);
    if (s.should_download_extra) job.set_downloadflm(*s.should_download_extra);
    job.set_autopower(s.is_autopower.value_or(false) ? 1 : 0);
    job.set_submitmethod(s.is_from_plugin ? "plugin" : "GUI");
    job.set_deletesourceafterupload(s.delete_source_after_upload);
    job.set_agentguid(agentGuid);
    job.set_destination(agentGuid);
    job.set_clientstate("registering");
    return job;
}

// Never returns 0, even when no subscene renders; submission_size reports 0 jobs in that case.
std::size_t queued_job_count(const SubmitJobStage2 &s) {
    if (s.subscenes.empty()) return 1;
    std::size_t count = 0;
    for (const SubmitJobSubscene &sub : s.subscenes)
        if (s.renders(sub)) ++count;
    return std::max<std::size_t>(count, 1);
}

// A subscene counts its own frames, or the whole job's when it has no list. With 50 frames for the
// job, one camera without a list and one with 30 frames give 2 jobs and 80 frames.
SubmissionSize submission_size(const SubmitJobStage2 &s) {
    if (s.subscenes.empty()) return {1, s.processed_frame_list.count};
    SubmissionSize size;
    for (const SubmitJobSubscene &sub : s.subscenes) {
        if (!s.renders(sub)) continue;
        ++size.jobs;
        size.frames += sub.frame_list.empty() ? s.processed_frame_list.count : sub.processed_frame_list.count;
    }
    return size;
}

std::string submission_summary(const SubmitJobStage2 &s) {
    const SubmissionSize size = submission_size(s);
    const auto [jobs, jobWord] = plural(static_cast<long long>(size.jobs), "job");
    const auto [frames, frameWord] = plural(size.frames, "frame");
    std::string text = fmt::format("{} {}, {} {}", jobs, jobWord, frames, frameWord);
    const bool hasBudget = s.budget.find_first_not_of(" \t") != std::string::npos;
    // The problem check must precede stoll, which throws on text that is no number. The budget
    // applies to each job: "20" with 3 jobs reads "at most US $60 (US $20 a job)".
    if (size.jobs > 0 && hasBudget && !budgetEntryProblem(s.budget)) {
        const long long each = std::stoll(s.budget);
        if (size.jobs == 1)
            text += fmt::format(", at most US ${}", each);
        else
            text += fmt::format(", at most US ${} (US ${} a job)", each * static_cast<long long>(size.jobs), each);
    }
    return text + ". The farm estimates the cost once rendering starts.";
}

// Returns the names queued, or a message when a subscene's job cannot be built or the farm gives
// too few numbers. A failing queue throws instead.
QueueResult add_to_job_queue(const SubmissionParts &parts, const SubmitJobStage2 &s,
                             const std::optional<std::vector<std::string>> &more_job_numbers) {
    const long long now = static_cast<long long>(std::time(nullptr));
    JobQueue &queue = parts.requireQueue();
    const std::vector<jobqueue::FileInfo> files = queueFileList(s);
    TakenOutputNames taken;
    const std::vector<std::string> shown = shownOutputNames(parts);
    const std::string agentGuid = parts.requireState().agentGuid();

    if (s.subscenes.empty()) {
        Job job = create_job(&queue, s, nullptr, taken, shown, agentGuid);
        job.set_jobname(s.job_name);
        job.set_starttime(now);
        queue.add_job(job, files);
        parts.farm().pickup_new_job();
        if (s.is_from_plugin) parts.donePluginJob();
        return std::set<std::string>{s.job_name};
    }

    // All jobs are built before the first is queued, so an error in a later subscene returns with
    // the queue untouched.
    std::vector<Job> jobs;
    for (const SubmitJobSubscene &sub : s.subscenes) {
        if (!s.renders(sub)) continue;
        try {
            jobs.push_back(create_job(&queue, s, &sub, taken, shown, agentGuid));
        } catch (const SubmitJobError &e) {
            return std::string(e.what());
        }
    }
    if (jobs.empty()) throw std::logic_error("A validated job has frames to render");

    std::vector<std::string> names{s.job_name};
    if (jobs.size() > 1) {
        // The stage already carries one number in job_name, so three jobs need two more from the
        // farm.
        const int extra = static_cast<int>(jobs.size() - 1);
        std::vector<std::string> more;
        if (more_job_numbers) {
            more = *more_job_numbers;
        } else {
            // A failed request is logged and leaves `more` empty, which the size check below turns
            // into the user's message.
            try {
                more = parts.farm().get_job_numbers(extra);
            } catch (const std::exception &) {
                logException(std::current_exception());
            }
        }
        if (more.size() < static_cast<size_t>(extra))
            return std::string("Sorry, there was an error coordinating your jobs with the farm.");
        // Surplus numbers are ignored; only as many as there are further jobs are used.
        names.insert(names.end(), more.begin(), more.begin() + extra);
    }
    std::set<std::string> queued;
    std::vector<std::string> added;
    try {
        for (size_t i = 0; i < jobs.size(); ++i) {
            jobs[i].set_jobname(names[i]);
            // Start times lie one second apart, so jobs queued together still sort in the order of
            // their subscenes.
            jobs[i].set_starttime(now + static_cast<long long>(i));
            queue.add_job(jobs[i], files);
            // Recorded only after add_job returns, so the rollback removes just the jobs that were
            // really added.
            added.push_back(names[i]);
            queued.insert(names[i]);
        }
    } catch (...) {
        // All of the submission or none of it: the tractor must not upload
        // half the cameras of a job the user is told has failed.
        for (const std::string &name : added) {
            // A removal that fails is logged and the loop goes on, so the other jobs are still
            // taken out and the first error is the one rethrown.
            try {
                queue.remove_job(name);
            } catch (const std::exception &) {
                logException(std::current_exception());
            }
        }
        throw;
    }
    // Called after the whole loop, when a rollback can no longer happen.
    parts.farm().pickup_new_job();
    if (s.is_from_plugin) parts.donePluginJob();
    return queued;
}

// With 52 missing files the line names the first 50 and ends with "and 2 more".
std::string missing_references_log_line(const std::vector<std::string> &missing) {
    constexpr std::size_t Shown = 50;
    std::string line = "These files are used by the scene but cannot be found:";
    for (std::size_t i = 0; i < missing.size() && i < Shown; ++i) line += (i ? ", \"" : " \"") + missing[i] + "\"";
    if (missing.size() > Shown) line += fmt::format(" and {} more", missing.size() - Shown);
    return line;
}

void cancel(const SubmissionParts &parts, const PluginJob &plugin_job) {
    if (plugin_job.deletesourceafterupload) {
        std::string root;
        try {
            // The plug-in job has no second stage yet, so the folder is worked out from its scene.
            // If that throws, `root` stays empty, nothing is deleted, and the plug-in job is still
            // marked done below.
            root = determine_job_root_path(plugin_job.renderapp, plugin_job.scenefile);
        } catch (const std::exception &e) {
            logf("Could not work out the job folder of a cancelled plugin job: {}", e.what());
        }
        if (!root.empty()) deleteJobFolder(root);
    }
    parts.donePluginJob();
}

void cancel(const SubmissionParts &parts, const SubmitJobStage2 &stage2) {
    if (stage2.delete_source_after_upload && !stage2.root_path.empty()) deleteJobFolder(stage2.root_path);
    if (stage2.is_from_plugin) parts.donePluginJob();
}

std::string headless_failure_note(const PluginJob &plugin_job, const std::string &failure) {
    return fmt::format(
        "A job from the plug-in could not be submitted: {}\n\nScene: {}\nIt is kept in the job queue "
        "for a later resubmission.",
        failure, plugin_job.scenefile);
}

std::string headless_add_to_job_queue(const SubmissionParts &parts, const PluginJob &plugin_job) {
    // Common exit for failures: logs, ends the plug-in job, stores it as broken and hands the
    // message back to be returned. An error while storing is logged only, so the caller still gets
    // the original message.
    auto fail = [&](const std::string &message) {
        logf("Failed to submit job headlessly: {}", message);
        parts.donePluginJob();
        try {
            parts.requireQueue().add_broken_headless_plugin_job(plugin_job, message);
        } catch (const std::exception &) {
            logException(std::current_exception());
        }
        return message;
    };

    try {
        const PreregisterOutcome prereg = preregister(parts.farm(), parts.requireState(), plugin_job.renderapp);
        if (prereg.result != PreregisterJobResult::success) return fail(prereg.message);

        auto processed = process_plugin_job(plugin_job);
        if (auto *error = std::get_if<std::string>(&processed)) return fail(*error);
        SubmitJobStage1 &stage1 = std::get<SubmitJobStage1>(processed);
        // The number from preregistering becomes the name of the first job; add_to_job_queue asks
        // for more if there are several.
        stage1.job_name = prereg.job_number;

        SubmitJobStage2 stage2 = create_submit_job_stage2(stage1, parts.requireFarmSettings(), parts.delivered);
        default_submit_job_fields(stage2);

        JobAnalysis &analysis = *stage2.folder_analyzer;
        // The lists read below are results of the analysis, so it has to finish first.
        analysis.join();
        if (!analysis.abs_path_list().empty())
            return fail("Scene has absolute paths (should only have relative paths)");
        if (!analysis.bad_rel_path_list().empty())
            return fail("Could not find the relative paths to all the files in the job");
        if (!analysis.bad_file_name_list().empty())
            return fail("File or files must be renamed to avoid special characters not representable on the farm");
        if (!analysis.bad_folder_name_set().empty())
            return fail("Folder or folders must be renamed to avoid trailing spaces not representable on the farm");

        // Runs after the defaults are filled in, as those are the values to be validated.
        if (auto error = get_validation_error(stage2, parts.requireState(), parts.requireFarmSettings()))
            return fail(error->message);
        // Missing files do not stop a job sent without the window (the user
        // may render what is there); the log says what will be missing.
        if (!analysis.missing_reference_list().empty())
            log(missing_references_log_line(analysis.missing_reference_list()));

        QueueResult queued = add_to_job_queue(parts, stage2);
        if (auto *error = std::get_if<std::string>(&queued)) return fail(*error);

        logf("Submitted {} headlessly", joinNames(std::get<std::set<std::string>>(queued)));
        // The job is queued: a settings file that cannot be written must not
        // turn that into a failure.
        try {
            save_defaults(stage2);
        } catch (const std::exception &) {
            logException(std::current_exception());
        }
        return "";
    } catch (const std::exception &e) {
        // Scene reading raises with a message for the user; anything else is
        // logged with its trace and recorded with its text.
        if (!dynamic_cast<const SubmitJobError *>(&e)) logException(std::current_exception());
        return fail(e.what());
    }
}

}  // namespace vantorell
