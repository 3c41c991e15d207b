#pragma once
// The local job queue: jobs submitted but not yet fully uploaded, with their
// file lists, and the headless plug-in jobs that failed to submit. It lets an
// upload survive a restart. The GUI thread and the tractor thread each open
// their own queue on the same file; SQLite's file lock serialises them.
#include "jobs/Job.h"
#include "jobs/SqliteDatabase.h"
#include "jobs/PluginJob.h"

#include <memory>
#include <string>
#include <vector>

namespace vantorell {

class JobQueueError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "JobQueueError"; }
};

namespace jobqueue {

constexpr const char *DatabaseName = "Vantorell.db";

// One file of a queued job, as recorded at submission.
struct FileInfo {
    std::string rel_path;  // relative to the job folder, platform separators
    long long size = 0;    // bytes
    double last_modified_time = 0.0;  // seconds since the epoch

    bool operator==(const FileInfo &o) const {
        return rel_path == o.rel_path && size == o.size && last_modified_time == o.last_modified_time;
    }
};

// One row of the queue.
struct Job {
    attr_utils::Json generic_job;  // the job record as stored, "filelist" included
    std::vector<FileInfo> file_infos;  // empty when the stored list could not be read
};

// A headless plug-in job that failed to submit.
struct PluginJob {
    std::string name;  // "plugin" and the row number
    long long time = 0;  // seconds since the epoch when stored
    std::string error;
    vantorell::PluginJob original_plugin_job;
};

// "plugin7" for row 7, and back. The reading throws JobQueueError on other text.
std::string brokenPluginJobName(long long rowNumber);
long long brokenPluginJobRow(const std::string &displayName);

}  // namespace jobqueue

class JobQueue {
public:
    // Opens "Vantorell.db" in the folder and creates missing tables.
    // Throws SqliteError when the database cannot be opened or set up.
    explicit JobQueue(const std::string &folder, SqliteTuning tuning = {});

    // Stores the job in state "registering", with "filelist" (the relative
    // paths, in order) added to its record. A job whose name is already queued
    // is refused (SqliteError) and the queued one is left as it was.
    void add_job(const vantorell::Job &job, const std::vector<jobqueue::FileInfo> &file_infos);
    void remove_job(const std::string &job_name);
    // The job's state becomes "uploading".
    void mark_job_as_registered(const std::string &job_name);
    // Rows in the order they were added, of the states asked for.
    std::vector<jobqueue::Job> jobs(bool include_uploading = true, bool include_registering = false);

    void add_broken_headless_plugin_job(const vantorell::PluginJob &plugin_job, const std::string &error);
    void remove_broken_headless_plugin_job(const std::string &display_name);
    // Every stored failed plug-in job, rebuilt with "headless" off so a retry
    // opens the window. Rows that no longer form a plug-in job are deleted.
    std::vector<jobqueue::PluginJob> broken_headless_plugin_jobs();

    void close();
    const std::string &path() const { return db_.path(); }

private:
    SqliteDatabase db_;
};

}  // namespace vantorell
