/*
 * Runs a SQLite wrapper, and a job queue kept in a SQLite file, against real databases in
 * temporary folders. The fixture opens one connection and creates a small table, and two of its
 * tests open a second connection on the same path. A counter fed by the retry callback tells a
 * statement that failed outright from one that was tried again. The last two tests make
 * connections on different threads compete for one queue database and check that both sides' rows
 * arrive.
 */
#include "common/Vantorell.h"
#include "jobs/SqliteDatabase.h"
#include "jobs/JobQueue.h"
#include "logcapture.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using namespace vantorell;
using Json = attr_utils::Json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

namespace {

using testutil::LogCapture;

class SqliteDatabaseTest : public ::testing::Test {
protected:
    // Declaration order matters: the folder must exist before path is built from it, and path and
    // retries before db uses them. Destruction runs backwards, so the connection goes before its
    // folder does.
    testutil::TempDir dir;
    std::string path = dir.str() + "/test.db";
    std::atomic<int> retries{0};
    SqliteDatabase db{path, nullptr, true, SqliteTuning{5000, [this](const std::string &) { ++retries; }}};

    // The failure tests lean on the unique k: inserting the same key twice is their way to make a
    // statement fail.
    void SetUp() override { db.execute("CREATE TABLE t (k text unique, n integer, r real)"); }
};

}  // namespace

TEST_F(SqliteDatabaseTest, ValuesTravelBoundAndComeBackTyped) {
    // The NUL is appended as a char, since a plain literal would be cut there when turned into a
    // string. The comparison below holds only if text is bound and read back by length.
    const std::string awkward = std::string("it's \"quoted\"; --\n") + '\0' + "after nul";
    EXPECT_EQ(db.execute("INSERT INTO t VALUES (?, ?, ?)", {awkward, 42LL, 0.5}), 1);
    EXPECT_EQ(db.execute("INSERT INTO t VALUES (?, ?, ?)", {std::string("b"), nullptr, nullptr}), 1);
    // The bound key selects the first row and the null n the second. Ordering by rowid keeps
    // insertion order, so the indexes below are fixed.
    const auto rows = db.select("SELECT k, n, r FROM t WHERE k = ? OR n IS NULL ORDER BY rowid", {awkward});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(rows[0]["k"]), awkward);
    EXPECT_EQ(std::get<long long>(rows[0]["n"]), 42);
    EXPECT_EQ(std::get<double>(rows[0][2]), 0.5);
    EXPECT_TRUE(rows[1].isNull(1));
    // Null reads as 0 or as empty text, so only isNull can tell it from a stored 0.
    EXPECT_EQ(rows[1].integer(1), 0);
    EXPECT_EQ(rows[1].text(2), "");
    EXPECT_THROW(rows[0]["missing"], SqliteError);
}

TEST_F(SqliteDatabaseTest, ExecuteAndExecutemanyCountChangedRows) {
    // The count is the total over the batch: three parameter sets of one row each give 3.
    EXPECT_EQ(db.executemany("INSERT INTO t (k, n) VALUES (?, ?)",
                             {{std::string("a"), 1LL}, {std::string("b"), 2LL}, {std::string("c"), 3LL}}),
              3);
    // Only b (2) and c (3) reach the bound, so two rows change. A statement that matches nothing
    // and an empty batch both report 0 instead of throwing.
    EXPECT_EQ(db.execute("UPDATE t SET n = n + 1 WHERE n >= ?", {2LL}), 2);
    EXPECT_EQ(db.execute("DELETE FROM t WHERE k = ?", {std::string("zzz")}), 0);
    EXPECT_EQ(db.executemany("INSERT INTO t (k) VALUES (?)", {}), 0);
}

TEST_F(SqliteDatabaseTest, RowsByNameOnlyWhenAsked) {
    db.execute("INSERT INTO t (k) VALUES ('a')");
    // Opened with the path alone, this connection reads columns by position but refuses names,
    // unlike the fixture's.
    SqliteDatabase plain(path);
    const auto rows = plain.select("SELECT k FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(0), "a");
    EXPECT_THROW(rows[0]["k"], SqliteError);
}

TEST_F(SqliteDatabaseTest, FailedStatementRollsBackAndIsNotRetried) {
    db.execute("INSERT INTO t (k) VALUES ('a')");
    // The second row breaks the unique column: the first must not stay behind.
    EXPECT_THROW(db.executemany("INSERT INTO t (k) VALUES (?)", {{std::string("new")}, {std::string("a")}}),
                 SqliteError);
    EXPECT_EQ(db.select("SELECT count(*) FROM t").at(0).integer(0), 1);
    EXPECT_THROW(db.select("SELECT nosuchcolumn FROM t"), SqliteError);
    // A broken constraint or an unknown column would fail again in the same way, so the retry
    // callback must not have run.
    EXPECT_EQ(retries, 0);
    // The connection is still usable afterwards.
    EXPECT_EQ(db.execute("INSERT INTO t (k) VALUES ('b')"), 1);
}

TEST_F(SqliteDatabaseTest, ScriptRunsAllItsStatementsOrNone) {
    db.executeScript("INSERT INTO t (k, n) VALUES ('a', 1); CREATE TABLE u (x integer); INSERT INTO u VALUES (7)");
    EXPECT_EQ(db.select("SELECT n FROM t WHERE k = 'a'").at(0).integer(0), 1);
    EXPECT_EQ(db.select("SELECT x FROM u").at(0).integer(0), 7);
    // The duplicate key fails the third statement: the first two are undone.
    EXPECT_THROW(db.executeScript("INSERT INTO t (k) VALUES ('b'); CREATE TABLE v (y integer); "
                                  "INSERT INTO t (k) VALUES ('a')"),
                 SqliteError);
    EXPECT_TRUE(db.select("SELECT k FROM t WHERE k = 'b'").empty());
    // SQLite creates tables inside the transaction too, so the rollback also removes v from the
    // schema.
    EXPECT_TRUE(db.select("SELECT name FROM sqlite_master WHERE name = 'v'").empty());
    db.execute("INSERT INTO t (k) VALUES ('c')");  // no transaction left open
    EXPECT_EQ(retries, 0);
}

TEST_F(SqliteDatabaseTest, MisuseIsRefused) {
    // One placeholder takes exactly one value, and a call to execute takes exactly one statement.
    EXPECT_THROW(db.execute("INSERT INTO t (k) VALUES (?)", {}), SqliteError);
    EXPECT_THROW(db.execute("INSERT INTO t (k) VALUES (?)", {std::string("a"), std::string("b")}), SqliteError);
    EXPECT_THROW(db.execute("INSERT INTO t (k) VALUES ('x'); DROP TABLE t"), SqliteError);
    // A count of 0 shows that none of the refused inserts ran. That the query works at all shows
    // the DROP did not run either.
    EXPECT_EQ(db.select("SELECT count(*) FROM t").at(0).integer(0), 0);
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.select("SELECT 1"), SqliteError);
    db.close();  // twice is harmless
}

TEST_F(SqliteDatabaseTest, TraceMarkerLogsEveryStatement) {
    LogCapture logs;
    db.select("SELECT 1");
    EXPECT_THAT(logs.text(), Not(HasSubstr("seconds to run")));
    // The marker's name is the database path with "trace" added directly, so test.db gives
    // test.dbtrace.
    EXPECT_EQ(db.traceMarkerPath(), path + "trace");
    // An empty file is enough, and it takes effect on the connection that is already open.
    testutil::writeFile(QString::fromStdString(db.traceMarkerPath()), "");
    db.select("SELECT 2");
    db.execute("DELETE FROM t");
    // The seconds are padded to two places before the point and have two after it, as in " 0.01".
    EXPECT_THAT(logs.text(), ContainsRegex("Took [ 0-9][0-9]\\.[0-9][0-9] seconds to run SELECT 2"));
    EXPECT_THAT(logs.text(), HasSubstr("seconds to run DELETE FROM t"));
}

TEST_F(SqliteDatabaseTest, GivenLockIsReleasedAfterEachStatement) {
    std::mutex lock;
    SqliteDatabase locked(path, &lock);
    locked.execute("INSERT INTO t (k) VALUES ('a')");
    EXPECT_THROW(locked.execute("INSERT INTO t (k) VALUES ('a')"), SqliteError);
    // The lock is free only if the failing insert gave it back as well as the successful one.
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
}

// One connection holds the write lock on another thread until the queue's
// write has been refused as locked; the write then succeeds on its retry.
TEST(JobQueueConcurrency, TwoConnectionsWritingAtOnceBothSucceedThroughTheRetry) {
    testutil::TempDir dir;
    // Guards held, writerRefused and retryTexts, which both threads touch.
    std::mutex m;
    std::condition_variable changed;
    bool held = false;
    bool writerRefused = false;
    std::vector<std::string> retryTexts;

    // Built before the holder starts, because the holder inserts into a table it does not create
    // itself.
    JobQueue queue(dir.str(), SqliteTuning{50, [&](const std::string &text) {
                                               std::lock_guard<std::mutex> g(m);
                                               retryTexts.push_back(text);
                                               writerRefused = true;
                                               changed.notify_all();
                                           }});

    std::thread holder([&] {
        sqlite3 *db = nullptr;
        sqlite3_open((dir.str() + "/Vantorell.db").c_str(), &db);
        // IMMEDIATE takes the write lock at once instead of at the first write.
        int begun = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        int inserted = sqlite3_exec(db,
                                    "INSERT INTO jobqueue (jobname, pickledjob, filelist, state) "
                                    "VALUES ('job1', '{\"jobname\": \"job1\"}', '[]', 'uploading')",
                                    nullptr, nullptr, nullptr);
        {
            std::unique_lock<std::mutex> l(m);
            held = begun == SQLITE_OK && inserted == SQLITE_OK;
            changed.notify_all();
            // Bounded only so that a broken retry fails the test instead of hanging it.
            changed.wait_for(l, std::chrono::seconds(60), [&] { return writerRefused; });
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    {
        // Without this wait job2 could be written before the lock is taken, and no retry would
        // occur. The block ends before add_job because the retry callback locks m too.
        std::unique_lock<std::mutex> l(m);
        changed.wait(l, [&] { return held; });
    }

    Job job;
    job.set_jobname("job2");
    EXPECT_NO_THROW(queue.add_job(job, {{"a.txt", 3, 1.5}}));
    holder.join();

    std::vector<std::string> names;
    for (const auto &j : queue.jobs(true, true)) names.push_back(j.generic_job["jobname"]);
    EXPECT_EQ(names, (std::vector<std::string>{"job1", "job2"}));
    ASSERT_FALSE(retryTexts.empty());
    EXPECT_THAT(retryTexts.front(), HasSubstr("locked"));
}

// The GUI's and the tractor's connections writing freely at the same time:
// nothing is lost and nothing fails.
TEST(JobQueueConcurrency, TwoQueuesOnTwoThreadsLoseNothing) {
    testutil::TempDir dir;
    JobQueue setup(dir.str());
    constexpr int PerThread = 25;
    std::atomic<int> failures{0};
    auto writer = [&](const std::string &prefix) {
        // An exception that escapes a thread's function ends the whole process, so it is turned
        // into a test failure here.
        try {
            // Each thread has its own queue, so the two meet in the database file and not in a
            // shared object.
            JobQueue queue(dir.str(), SqliteTuning{20});
            for (int i = 0; i < PerThread; ++i) {
                Job job;
                job.set_jobname(prefix + std::to_string(i));
                queue.add_job(job, {{"f", i, 0.0}});
                queue.mark_job_as_registered(prefix + std::to_string(i));
                queue.jobs(true, true);
            }
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
    };
    std::thread gui(writer, "gui");
    std::thread tractor(writer, "tractor");
    gui.join();
    tractor.join();
    EXPECT_EQ(failures, 0);
    std::vector<std::string> expected, names;
    for (int i = 0; i < PerThread; ++i) {
        expected.push_back("gui" + std::to_string(i));
        expected.push_back("tractor" + std::to_string(i));
    }
    for (const auto &j : setup.jobs()) names.push_back(j.generic_job["jobname"]);
    // How the threads interleave is not fixed, so the 50 names are compared without regard to
    // order.
    EXPECT_THAT(names, UnorderedElementsAreArray(expected));
}
