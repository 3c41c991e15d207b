/*
 * Keeps two SQLite tables: queued jobs, which go in as "registering", move to "uploading" and are
 * removed by name, and failed headless plug-in jobs, which are known by row number. The
 * constructor creates both tables, and the other methods rely on that. Records are stored as JSON
 * text and checked again on reading. An unreadable queued job is skipped but stays in its table,
 * while an unreadable plug-in job is deleted.
 */
#include "jobs/JobQueue.h"
#include "common/Paths.h"

#include "common/Vantorell.h"

#include <chrono>

namespace vantorell {

using attr_utils::Json;

namespace {

// These words are stored in the state column and compared in the queries, so changing one would
// hide rows already written from a query for a single state.
constexpr const char *Registering = "registering";
constexpr const char *Uploading = "uploading";


// The stored triples; any fault in the list gives no file infos at all, and
// the upload then falls back to the record's "filelist".
std::vector<jobqueue::FileInfo> decodeFileList(const std::string &text) {
    // Built up locally and returned only when the whole list is good; one bad triple discards
    // those read before it. The time may be a whole or a fractional number, but the size must be
    // whole.
    std::vector<jobqueue::FileInfo> infos;
    try {
        const Json list = Json::parse(text);
        if (!list.is_array()) return {};
        for (const Json &triple : list) {
            if (!triple.is_array() || triple.size() != 3 || !triple[0].is_string() ||
                !triple[1].is_number_integer() || !triple[2].is_number())
                return {};
            infos.push_back({triple[0].get<std::string>(), triple[1].get<long long>(), triple[2].get<double>()});
        }
    } catch (const Json::exception &) {
        return {};
    }
    return infos;
}

}  // namespace

std::string jobqueue::brokenPluginJobName(long long rowNumber) { return "plugin" + std::to_string(rowNumber); }

// The inverse of brokenPluginJobName. At least one digit must follow the prefix and nothing but
// digits may, so "plugin", "plugin-3" and "plugin7a" are refused.
long long jobqueue::brokenPluginJobRow(const std::string &displayName) {
    const std::string prefix = "plugin";
    const bool named = displayName.size() > prefix.size() && displayName.compare(0, prefix.size(), prefix) == 0 &&
                       displayName.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
    // Eighteen digits always fit a long long, so std::stoll cannot go out of range here; longer
    // numbers take the throw below.
    if (named && displayName.size() - prefix.size() <= 18) return std::stoll(displayName.substr(prefix.size()));
    throw JobQueueError("Not the name of a broken plug-in job: \"" + displayName + "\"");
}

JobQueue::JobQueue(const std::string &folder, SqliteTuning tuning)
    : db_(joinPath(folder, jobqueue::DatabaseName), nullptr, false, std::move(tuning)) {
    // Reopening an existing file keeps its rows. The unique jobname is what makes a second add_job
    // of the same name fail, and raw_name, as an integer primary key, is numbered by SQLite
    // itself.
    db_.executeScript(
        "CREATE TABLE IF NOT EXISTS jobqueue (jobname text unique, pickledjob text, filelist text, state text);"
        "CREATE TABLE IF NOT EXISTS broken_headless_plugin_jobs "
        "(raw_name integer primary key, time integer, error text, dumped_fields text)");
}

void JobQueue::add_job(const vantorell::Job &job, const std::vector<jobqueue::FileInfo> &file_infos) {
    const auto name = job.jobname();
    // Rows are found by name; a nameless one could never be registered or removed.
    if (!name) throw JobQueueError("A job without a job name cannot be queued");
    // The paths alone go into the job record, while the full triples go into the table's own
    // filelist column, where decodeFileList expects path, size and time in this order.
    Json names = Json::array();
    Json triples = Json::array();
    for (const jobqueue::FileInfo &f : file_infos) {
        names.push_back(f.rel_path);
        triples.push_back(Json::array({f.rel_path, f.size, f.last_modified_time}));
    }
    const vantorell::Job stored = job.with(Json{{"filelist", std::move(names)}});
    db_.execute("INSERT INTO jobqueue (jobname, pickledjob, filelist, state) VALUES (?, ?, ?, ?)",
                {*name, stored.to_json(), triples.dump(), std::string(Registering)});
}

void JobQueue::remove_job(const std::string &job_name) {
    db_.execute("DELETE FROM jobqueue WHERE jobname = ?", {job_name});
}

// A name that is not queued matches no row, and SQL does not count that as an error.
void JobQueue::mark_job_as_registered(const std::string &job_name) {
    db_.execute("UPDATE jobqueue SET state = ? WHERE jobname = ?", {std::string(Uploading), job_name});
}

std::vector<jobqueue::Job> JobQueue::jobs(bool include_uploading, bool include_registering) {
    std::vector<SqlRow> rows;
    if (include_uploading && include_registering) {
        rows = db_.select("SELECT jobname, pickledjob, filelist FROM jobqueue ORDER BY rowid");
    } else if (include_uploading || include_registering) {
        // Just one of the two flags is set in this branch, so testing include_uploading is enough
        // to pick the state.
        rows = db_.select("SELECT jobname, pickledjob, filelist FROM jobqueue WHERE state = ? ORDER BY rowid",
                          {std::string(include_uploading ? Uploading : Registering)});
    } else {
        return {};
    }
    std::vector<jobqueue::Job> out;
    out.reserve(rows.size());
    for (const SqlRow &row : rows) {
        Json record;
        try {
            // A parse failure leaves the record null, so the object test below catches both broken
            // JSON and valid JSON of another kind, such as "[]".
            record = Json::parse(row.text(1));
        } catch (const Json::exception &) {
        }
        // One unreadable row must not stop every other job from uploading.
        if (!record.is_object()) {
            logf("Could not read queued job {}, skipping it", row.text(0));
            continue;
        }
        out.push_back({std::move(record), decodeFileList(row.text(2))});
    }
    return out;
}

void JobQueue::add_broken_headless_plugin_job(const vantorell::PluginJob &plugin_job, const std::string &error) {
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // raw_name is left out so that SQLite assigns it; that number later becomes the job's display
    // name.
    db_.execute("INSERT INTO broken_headless_plugin_jobs (time, error, dumped_fields) VALUES (?, ?, ?)",
                {now, error, plugin_job.as_dict().dump()});
}

// A name not of the form "plugin7" throws JobQueueError before the database is touched.
void JobQueue::remove_broken_headless_plugin_job(const std::string &display_name) {
    db_.execute("DELETE FROM broken_headless_plugin_jobs WHERE raw_name = ?",
                {jobqueue::brokenPluginJobRow(display_name)});
}

std::vector<jobqueue::PluginJob> JobQueue::broken_headless_plugin_jobs() {
    const auto rows =
        db_.select("SELECT raw_name, time, error, dumped_fields FROM broken_headless_plugin_jobs ORDER BY raw_name");
    std::vector<jobqueue::PluginJob> out;
    for (const SqlRow &row : rows) {
        const long long rowNumber = row.integer(0);
        const std::string name = jobqueue::brokenPluginJobName(rowNumber);
        // Covers parsing as well as rebuilding, so either failure leads to the deletion below. All
        // rows were fetched before the loop, so deleting one does not disturb it.
        try {
            Json fields = Json::parse(row.text(3));
            if (fields.is_object()) fields["headless"] = false;
            out.push_back({name, row.integer(1), row.text(2), vantorell::PluginJob::from_dict(fields)});
        } catch (const std::exception &) {
            logf("Could not reconstruct broken headless job {}, deleting it", name);
            db_.execute("DELETE FROM broken_headless_plugin_jobs WHERE raw_name = ?", {rowNumber});
        }
    }
    return out;
}

void JobQueue::close() { db_.close(); }

}  // namespace vantorell
