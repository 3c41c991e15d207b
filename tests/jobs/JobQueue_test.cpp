/*
 * Checks the job queue kept in an SQLite file, both through its own methods and by opening the
 * same file beside it to read or damage rows. A render job enters as registering with its file
 * list, becomes uploading once marked as registered, and leaves when removed; listings pick jobs
 * by those two states. Plugin jobs that failed headless go to a second table and come back with
 * headless switched off. Damaged rows are treated differently in the two tables: a render job's
 * row is skipped and kept, a plugin job's row is deleted. Each fixture test starts with an empty
 * database in a temporary folder of its own.
 */
#include "common/Vantorell.h"
#include "jobs/JobQueue.h"
#include "logcapture.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <chrono>

using namespace vantorell;
using Json = attr_utils::Json;
using jobqueue::FileInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

Job makeJob(const std::string &name) {
    Job job;
    job.set_jobname(name).set_renderapp("Blender 4.1").set_jobfolder("/work/shots").set_power(2.5);
    // A nested value set under a free key, to show that the stored record carries more than the
    // fields with setters.
    job.set("customkey", Json{{"kept", true}});
    return job;
}

// Times carry fractions of a second. A quarter is exact in binary, so the value can be compared
// for equality after its trip through JSON.
const std::vector<FileInfo> Files = {
    {"scenes/main.blend", 1048576, 1700000000.25},
    {"tex/wood.png", 2048, 1690000000.0},
};

std::vector<std::string> names(const std::vector<jobqueue::Job> &jobs) {
    std::vector<std::string> out;
    for (const auto &j : jobs) out.push_back(j.generic_job.value("jobname", ""));
    return out;
}

// Runs one statement straight on the file, outside the queue.
void rawExec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    // SQLite allocates the message, so it must be released with sqlite3_free, which accepts null
    // when there was no error.
    sqlite3_free(error);
    sqlite3_close(db);
}

using testutil::LogCapture;

class JobQueueTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    // Declared after dir because members are built in order and the queue needs the folder.
    // Destruction runs the other way round, so the queue goes before its folder does.
    std::unique_ptr<JobQueue> queue = std::make_unique<JobQueue>(dir.str());
    std::string dbPath() const { return dir.str() + "/Vantorell.db"; }
};

}  // namespace

TEST_F(JobQueueTest, OpeningCreatesBothTablesOnce) {
    SqliteDatabase db(dbPath());
    auto rows = db.select("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text(0), "broken_headless_plugin_jobs");
    EXPECT_EQ(rows[1].text(0), "jobqueue");
    // A second queue on the same file keeps what is there.
    queue->add_job(makeJob("job1"), Files);
    JobQueue second(dir.str());
    EXPECT_EQ(second.jobs(true, true).size(), 1u);
}

TEST(JobQueueOpen, FolderThatCannotHoldTheDatabaseFails) {
    testutil::TempDir dir;
    // SQLite creates a missing file but not missing folders, so the constructor itself throws and
    // no half-open queue results.
    EXPECT_THROW(JobQueue(dir.str() + "/no/such/folder"), SqliteError);
}

TEST_F(JobQueueTest, AddJobStoresRecordWithFileListAndTriples) {
    const Job job = makeJob("job1");
    queue->add_job(job, Files);
    EXPECT_FALSE(job.has("filelist"));  // the caller's record is left alone

    SqliteDatabase db(dbPath(), nullptr, true);
    auto rows = db.select("SELECT jobname, pickledjob, filelist, state FROM jobqueue");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0]["jobname"]), "job1");
    EXPECT_EQ(std::get<std::string>(rows[0]["state"]), "registering");
    // The file list is stored twice in different forms: the record gets the bare names, while the
    // filelist column gets name, size and time for each file.
    const Json record = Json::parse(std::get<std::string>(rows[0]["pickledjob"]));
    EXPECT_EQ(record["filelist"], Json::parse(R"(["scenes/main.blend", "tex/wood.png"])"));
    EXPECT_EQ(record["customkey"], (Json{{"kept", true}}));
    EXPECT_EQ(record["power"], 2.5);
    EXPECT_EQ(Json::parse(std::get<std::string>(rows[0]["filelist"])),
              Json::parse(R"([["scenes/main.blend", 1048576, 1700000000.25], ["tex/wood.png", 2048, 1690000000.0]])"));

    const auto jobs = queue->jobs(false, true);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].file_infos, Files);
    EXPECT_EQ(Job::from_map(jobs[0].generic_job).jobname(), "job1");
    // What comes back is the whole stored record, including the filelist key that the caller's job
    // never had.
    EXPECT_EQ(jobs[0].generic_job, record);
}

TEST_F(JobQueueTest, ExistingFileListIsReplacedInPlace) {
    Job job = makeJob("job1");
    job.set("filelist", Json::array({"old.txt"}));
    queue->add_job(job, {{"new.txt", 1, 2.0}});
    // The names come from the file infos passed in; a list already in the job is replaced, not
    // added to.
    EXPECT_EQ(queue->jobs(false, true).at(0).generic_job["filelist"], Json::array({"new.txt"}));
}

TEST_F(JobQueueTest, JobsSelectsByStateInInsertionOrder) {
    // Added out of alphabetical order on purpose. With job3 removed and job0 added last, sorting
    // by name would put job0 first, while insertion order puts it at the end.
    for (const char *name : {"job3", "job1", "job2", "job4"}) queue->add_job(makeJob(name), Files);
    queue->mark_job_as_registered("job1");
    queue->mark_job_as_registered("job4");
    queue->remove_job("job3");
    queue->add_job(makeJob("job0"), {});
    queue->mark_job_as_registered("job0");

    const struct {
        bool uploading, registering;
        std::vector<std::string> expected;
    } cases[] = {
        {true, false, {"job1", "job4", "job0"}},
        {false, true, {"job2"}},
        {true, true, {"job1", "job2", "job4", "job0"}},
        {false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.uploading) + std::to_string(c.registering));
        EXPECT_EQ(names(queue->jobs(c.uploading, c.registering)), c.expected);
    }
    // Without arguments only uploading jobs are listed, the same as the first case.
    EXPECT_EQ(names(queue->jobs()), (std::vector<std::string>{"job1", "job4", "job0"}));
}

TEST_F(JobQueueTest, RegisteredJobMovesFromRegisteringToUploading) {
    queue->add_job(makeJob("job1"), Files);
    EXPECT_TRUE(queue->jobs().empty());
    queue->mark_job_as_registered("job1");
    EXPECT_THAT(names(queue->jobs()), ElementsAre("job1"));
    EXPECT_TRUE(queue->jobs(false, true).empty());
    queue->mark_job_as_registered("job-unknown");  // no row: nothing happens
    EXPECT_EQ(queue->jobs(true, true).size(), 1u);
}

TEST_F(JobQueueTest, NoStatesAskedDoesNotTouchTheDatabase) {
    // Closing makes a database access visible: the call that asks for no state still returns an
    // empty list, while the next one throws.
    queue->close();
    EXPECT_TRUE(queue->jobs(false, false).empty());
    EXPECT_THROW(queue->jobs(true, false), SqliteError);
}

TEST_F(JobQueueTest, SecondJobWithSameNameFailsAndFirstIsUnchanged) {
    queue->add_job(makeJob("job1"), Files);
    queue->mark_job_as_registered("job1");
    // Same name but another power and no files, so an overwrite of either column would show in the
    // checks below.
    Job other = makeJob("job1");
    other.set_power(9.0);
    try {
        queue->add_job(other, {});
        ADD_FAILURE() << "duplicate accepted";
    } catch (const SqliteError &e) {
        // The refusal comes from the table's own uniqueness constraint, which SQLite names in its
        // message.
        EXPECT_THAT(e.what(), HasSubstr("UNIQUE"));
    }
    const auto jobs = queue->jobs(true, true);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].generic_job["power"], 2.5);
    EXPECT_EQ(jobs[0].file_infos, Files);
    // The state has to survive too: a failed add must not set the job back to registering.
    EXPECT_THAT(names(queue->jobs()), ElementsAre("job1"));  // still uploading
}

TEST_F(JobQueueTest, JobWithoutNameIsRefused) {
    Job job;
    job.set_renderapp("Modo 16");
    // Refused with the queue's own error type rather than an SQLite one, and no row is left
    // behind.
    EXPECT_THROW(queue->add_job(job, Files), JobQueueError);
    EXPECT_TRUE(queue->jobs(true, true).empty());
}

TEST_F(JobQueueTest, UnreadableFileListGivesNoFileInfosButKeepsTheRecord) {
    for (const char *name : {"job1", "job2", "job3", "job4"}) queue->add_job(makeJob(name), Files);
    // Three kinds of damage: text that is not JSON, a size that is text instead of a number, and
    // NULL. job4 stays intact, to show that one bad row does not affect the others.
    rawExec(dbPath(), "UPDATE jobqueue SET filelist = 'not json' WHERE jobname = 'job1'");
    rawExec(dbPath(), "UPDATE jobqueue SET filelist = '[[\"a\", \"big\", 1.0]]' WHERE jobname = 'job2'");
    rawExec(dbPath(), "UPDATE jobqueue SET filelist = NULL WHERE jobname = 'job3'");
    const auto jobs = queue->jobs(true, true);
    ASSERT_EQ(jobs.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(jobs[i].file_infos.empty()) << i;
        // The names survive because they are also part of the record, which sits in a column of
        // its own.
        EXPECT_EQ(jobs[i].generic_job["filelist"], Json::parse(R"(["scenes/main.blend", "tex/wood.png"])"));
    }
    EXPECT_EQ(jobs[3].file_infos, Files);
}

TEST_F(JobQueueTest, UnreadableRecordIsSkippedAndLogged) {
    LogCapture logs;
    for (const char *name : {"job1", "job2", "job3"}) queue->add_job(makeJob(name), Files);
    // job2 gets text that does not parse. job3 gets valid JSON that is an array, where a job
    // record has to be an object.
    rawExec(dbPath(), "UPDATE jobqueue SET pickledjob = '{broken' WHERE jobname = 'job2'");
    rawExec(dbPath(), "UPDATE jobqueue SET pickledjob = '[1]' WHERE jobname = 'job3'");
    EXPECT_THAT(names(queue->jobs(true, true)), ElementsAre("job1"));
    EXPECT_THAT(logs.text(), HasSubstr("Could not read queued job job2, skipping it"));
    EXPECT_THAT(logs.text(), HasSubstr("Could not read queued job job3, skipping it"));
    // Left in place: it is not deleted behind the user's back.
    SqliteDatabase db(dbPath());
    EXPECT_EQ(db.select("SELECT count(*) FROM jobqueue").at(0).integer(0), 3);
}

TEST_F(JobQueueTest, RemoveJobDeletesOnlyThatRow) {
    queue->add_job(makeJob("job1"), Files);
    queue->add_job(makeJob("job2"), Files);
    queue->remove_job("job1");
    // Removing a job that is already gone, or was never there, neither throws nor touches other
    // rows.
    queue->remove_job("job1");
    queue->remove_job("never-queued");
    EXPECT_THAT(names(queue->jobs(true, true)), ElementsAre("job2"));
}

TEST_F(JobQueueTest, NamesAreDataNotSql) {
    // Pasted into a statement, the quote would end the string and the rest would run as SQL.
    // Adding, marking and removing each have to take this name as a plain value.
    const std::string tricky = "job1'; DROP TABLE jobqueue; --";
    queue->add_job(makeJob(tricky), Files);
    queue->add_job(makeJob("job2"), Files);
    queue->mark_job_as_registered(tricky);
    EXPECT_THAT(names(queue->jobs()), ElementsAre(tricky));
    queue->remove_job(tricky);
    EXPECT_THAT(names(queue->jobs(true, true)), ElementsAre("job2"));
}

TEST_F(JobQueueTest, QueueSurvivesReopening) {
    queue->add_job(makeJob("job1"), Files);
    queue->mark_job_as_registered("job1");
    queue->add_job(makeJob("job2"), Files);
    // Closed first because the assignment below builds the new queue before it destroys the old
    // one; otherwise both would have the file open for a moment.
    queue->close();
    queue = std::make_unique<JobQueue>(dir.str());
    EXPECT_THAT(names(queue->jobs()), ElementsAre("job1"));
    EXPECT_THAT(names(queue->jobs(false, true)), ElementsAre("job2"));
    EXPECT_EQ(queue->jobs().at(0).file_infos, Files);
}

namespace {

PluginJob makePluginJob(const std::string &scene) {
    PluginJob job;
    job.renderapp = "Cinema4D R25";
    job.scenefile = scene;
    job.framelist = "1-10";
    // Set to true so that the switch to false on reading back can be seen.
    job.headless = true;
    job.deletesourceafterupload = true;
    job.subscenes = {{"Take 1", "", ""}, {"Take 2", "5-6", "t2"}};
    return job;
}

// Whole seconds since the epoch, the unit in which the queue stamps a broken job.
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST_F(JobQueueTest, BrokenPluginJobsComeBackWindowed) {
    // Taking the clock before and after the adds brackets the stored time, so the test needs no
    // fixed clock and tolerates a slow run.
    const long long before = nowSeconds();
    queue->add_broken_headless_plugin_job(makePluginJob("/a.c4d"), "No such render app");
    queue->add_broken_headless_plugin_job(makePluginJob("/b.c4d"), "Could not preregister");
    const long long after = nowSeconds();

    const auto broken = queue->broken_headless_plugin_jobs();
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_EQ(broken[0].name, "plugin1");
    EXPECT_EQ(broken[1].name, "plugin2");
    EXPECT_EQ(broken[0].error, "No such render app");
    EXPECT_GE(broken[0].time, before);
    EXPECT_LE(broken[0].time, after);
    // The expected job is the original with headless alone changed, so this also covers the frame
    // list and the subscenes.
    EXPECT_EQ(broken[1].original_plugin_job, makePluginJob("/b.c4d").with(Json::object({{"headless", false}})));
    EXPECT_FALSE(broken[0].original_plugin_job.headless);
    EXPECT_TRUE(broken[0].original_plugin_job.deletesourceafterupload);

    queue->remove_broken_headless_plugin_job("plugin1");
    const auto left = queue->broken_headless_plugin_jobs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "plugin2");
    // Row numbers are not reused while a later row exists.
    queue->add_broken_headless_plugin_job(makePluginJob("/c.c4d"), "e");
    EXPECT_EQ(queue->broken_headless_plugin_jobs().back().name, "plugin3");
}

// Row numbers follow the order of adding, so raw_name 2 is the job for /b.c4d and is listed as
// plugin2.
TEST_F(JobQueueTest, BrokenPluginJobThatCannotBeRebuiltIsDeleted) {
    LogCapture logs;
    for (const char *scene : {"/a.c4d", "/b.c4d", "/c.c4d", "/d.c4d"})
        queue->add_broken_headless_plugin_job(makePluginJob(scene), "failed");
    // Row 2 is valid JSON but lacks the scene file; row 3 is not JSON at all. Neither can be
    // turned back into a plugin job.
    rawExec(dbPath(), "UPDATE broken_headless_plugin_jobs SET dumped_fields = '{\"renderapp\": \"X\"}' WHERE raw_name = 2");
    rawExec(dbPath(), "UPDATE broken_headless_plugin_jobs SET dumped_fields = 'garbage' WHERE raw_name = 3");
    // A stored headless value of the wrong kind does not matter: it is forced off.
    rawExec(dbPath(), "UPDATE broken_headless_plugin_jobs SET dumped_fields = "
                      "'{\"renderapp\": \"X\", \"scenefile\": \"/d\", \"headless\": 1}' WHERE raw_name = 4");

    std::vector<std::string> listed;
    // Listing is what cleans up: this call deletes the rows it cannot rebuild, so the counts below
    // must come after it.
    for (const auto &b : queue->broken_headless_plugin_jobs()) listed.push_back(b.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"plugin1", "plugin4"}));
    EXPECT_THAT(logs.text(), HasSubstr("Could not reconstruct broken headless job plugin2, deleting it"));
    EXPECT_THAT(logs.text(), HasSubstr("Could not reconstruct broken headless job plugin3, deleting it"));

    SqliteDatabase db(dbPath());
    // Counted in the file itself, since a listing that merely skipped the bad rows would also
    // return two jobs.
    EXPECT_EQ(db.select("SELECT count(*) FROM broken_headless_plugin_jobs").at(0).integer(0), 2);
    EXPECT_EQ(queue->broken_headless_plugin_jobs().size(), 2u);
}

TEST(JobQueueNames, BrokenPluginJobDisplayNames) {
    EXPECT_EQ(jobqueue::brokenPluginJobName(17), "plugin17");
    // The exact reverse of the line above: the row number is read back out of the shown name, so
    // removal by name can find its row.
    EXPECT_EQ(jobqueue::brokenPluginJobRow("plugin17"), 17);
    // The whole name must be the lower-case prefix followed by digits: no digits, another prefix,
    // a sign, trailing text and a capital P are all refused. The last one has the right form, but
    // its twenty nines exceed the largest 64-bit integer, so it must throw and not wrap to some
    // other row.
    for (const char *bad : {"plugin", "job17", "plugin-1", "plugin1 OR 1=1", "Plugin3", "plugin99999999999999999999"})
        EXPECT_THROW(jobqueue::brokenPluginJobRow(bad), JobQueueError) << bad;
}
