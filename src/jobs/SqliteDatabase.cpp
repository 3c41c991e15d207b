/*
 * Runs SQL over one SQLite connection, each call as a transaction that starts over while another
 * connection holds the lock. select, executemany and executeScript give run a body that begins,
 * works and commits; execute is executemany with a single parameter row. run takes the optional
 * mutex, calls the body and rolls back whatever a throw left open, then either rethrows or pauses
 * and tries again. Inside the bodies, Statement handles preparing, binding, stepping and
 * finalizing, and turns SQLite's result codes into the SqliteError that run judges.
 */
#include "jobs/SqliteDatabase.h"

#include "common/Vantorell.h"
#include "core/platform/Platform.h"

#include <sqlite3.h>

#include <chrono>
#include <random>
#include <thread>

namespace vantorell {

SqliteError::SqliteError(const std::string &what, int code) : VantorellError(what), code_(code) {}

bool SqliteError::operational() const {
    // Extended codes keep their primary code in the low byte, so SQLITE_BUSY_SNAPSHOT (517) masks
    // to SQLITE_BUSY (5).
    switch (code_ & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
        return true;
    default:
        return false;
    }
}

const SqlValue &SqlRow::operator[](std::string_view column) const {
    if (!names_) throw SqliteError("Rows are not addressable by name on this database", SQLITE_MISUSE);
    // The match is exact, and when two columns share a name the first one wins.
    for (size_t i = 0; i < names_->size(); ++i)
        if ((*names_)[i] == column) return values_.at(i);
    throw SqliteError("No such column: " + std::string(column), SQLITE_RANGE);
}

std::string SqlRow::text(size_t column) const {
    // A column out of range throws std::out_of_range here, not SqliteError; integer behaves the
    // same way.
    const SqlValue &v = values_.at(column);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<long long>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return {};
}

long long SqlRow::integer(size_t column) const {
    const SqlValue &v = values_.at(column);
    if (auto i = std::get_if<long long>(&v)) return *i;
    // The fraction is cut off, not rounded: 2.9 gives 2.
    if (auto d = std::get_if<double>(&v)) return static_cast<long long>(*d);
    if (auto s = std::get_if<std::string>(&v)) {
        try {
            // stoll stops at the first character that does not fit, so "12abc" reads as 12; text
            // with no leading number, or one too large, ends in the SqliteError below.
            return std::stoll(*s);
        } catch (const std::exception &) {
            throw SqliteError("Not an integer: \"" + *s + "\"", SQLITE_MISMATCH);
        }
    }
    return 0;
}

namespace {

// Finalizes a prepared statement on every path.
class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql) : db_(db) {
        // SQLite compiles only the first statement and sets this to what follows it. "SELECT 1; "
        // passes because a blank is left over, while "SELECT 1; SELECT 2" is refused.
        const char *tail = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
        // A failed prepare leaves stmt_ null, so there is nothing to finalize although the
        // destructor will not run.
        if (rc != SQLITE_OK) fail(rc);
        // Text that is blank or holds only comments prepares without an error but yields no
        // statement.
        if (!stmt_) throw SqliteError("Empty statement", SQLITE_MISUSE);
        // One statement per call: trailing statements would run outside the checks.
        // The view need not end in a NUL. A throw here skips the destructor,
        // and an unfinalized statement keeps the connection from closing.
        for (const char *end = sql.data() + sql.size(); tail && tail < end; ++tail)
            if (!isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
                sqlite3_finalize(stmt_);
                throw SqliteError("Only one statement may be run at a time", SQLITE_MISUSE);
            }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bind(const std::vector<SqlValue> &params) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // comes first. It is what lets executemany use one prepared statement for many rows.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        // SQLite would quietly treat a parameter left unbound as NULL, so a short list is refused
        // outright.
        if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_))
            throw SqliteError(fmt::format("The statement takes {} parameters, {} given",
                                          sqlite3_bind_parameter_count(stmt_), params.size()),
                              SQLITE_RANGE);
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1.
            const int at = static_cast<int>(i) + 1;
            // Each alternative of SqlValue picks its own bind call. Text is passed with its length
            // and SQLITE_TRANSIENT, so SQLite takes its own copy and the parameters need not
            // outlive this call.
            int rc = std::visit(
                [&](const auto &v) -> int {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt_, at);
                    else if constexpr (std::is_same_v<T, long long>) return sqlite3_bind_int64(stmt_, at, v);
                    else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, at, v);
                    else return sqlite3_bind_text64(stmt_, at, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                },
                params[i]);
            if (rc != SQLITE_OK) fail(rc);
        }
    }

    // True while a row is ready.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(rc);
    }

    // One list is shared by the rows of a result, so a row carries a pointer instead of its own
    // copies of the names.
    std::shared_ptr<const std::vector<std::string>> columnNames() const {
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0, n = sqlite3_column_count(stmt_); i < n; ++i) names->push_back(sqlite3_column_name(stmt_, i));
        return names;
    }

    std::vector<SqlValue> row() const {
        std::vector<SqlValue> values;
        const int n = sqlite3_column_count(stmt_);
        values.reserve(n);
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER: values.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_, i))); break;
            case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt_, i)); break;
            case SQLITE_NULL: values.emplace_back(nullptr); break;
            default: {
                // Text and blobs both become strings, with the length taken from SQLite so that
                // embedded NULs survive. An empty blob comes back as a null pointer, which must
                // not reach the string constructor.
                const void *bytes = sqlite3_column_blob(stmt_, i);
                const int size = sqlite3_column_bytes(stmt_, i);
                values.emplace_back(bytes ? std::string(static_cast<const char *>(bytes), size) : std::string());
            }
            }
        }
        return values;
    }

    // Must run before any further call on the connection, which could replace the message and code
    // read here.
    [[noreturn]] void fail(int rc) const {
        throw SqliteError(sqlite3_errmsg(db_), db_ ? sqlite3_extended_errcode(db_) : rc);
    }

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

void runPlain(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied before being freed; the throw then needs
        // nothing from it.
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw SqliteError(text, sqlite3_extended_errcode(db));
    }
}

std::chrono::duration<double> randomPause() {
    // One generator per thread needs no locking. The random length, below one second, keeps two
    // waiting connections from retrying in step.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::chrono::duration<double>(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::string path, std::mutex *lock, bool rows_by_name, SqliteTuning tuning)
    : path_(std::move(path)), lock_(lock), rowsByName_(rows_by_name), tuning_(std::move(tuning)) {
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A failed open usually still hands back a handle. It holds the error details and has to be
    // closed, so text and code are read first; the destructor does not run after a throw from
    // here.
    if (rc != SQLITE_OK) {
        std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(fmt::format("Unable to open database \"{}\": {}", path_, text), code);
    }
    sqlite3_extended_result_codes(db_, 1);
    // SQLite itself waits this long for a lock before reporting it, so run sees a locked database
    // only after that wait.
    sqlite3_busy_timeout(db_, tuning_.busy_timeout_ms);
}

SqliteDatabase::~SqliteDatabase() { close(); }

void SqliteDatabase::close() {
    // Makes a second close harmless, including the one from the destructor. Later statements fail
    // in run with SQLITE_MISUSE, which is not retried.
    if (!db_) return;
    std::unique_lock<std::mutex> held;
    if (lock_) held = std::unique_lock<std::mutex>(*lock_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void SqliteDatabase::rollbackIfOpen() {
    // Autocommit is off only inside a transaction. SQLite ends some failed transactions by itself,
    // and a second ROLLBACK would then be an error. The result is ignored so that the original
    // failure is the one reported.
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The body is called again from the top after a lock failure, so it must contain the whole
// transaction from BEGIN to COMMIT and build its result afresh.
template <typename Result, typename Body>
Result SqliteDatabase::run(std::string_view sql, Body &&body) {
    for (;;) {
        // Taken anew for each attempt and before the mutex, so the logged time includes waiting
        // for the mutex but not the pauses between attempts.
        const auto start = std::chrono::steady_clock::now();
        auto report = [&] {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (seconds >= 5.0 || platform::current().exists(traceMarkerPath()))
                logf("Took {:5.2f} seconds to run {}", seconds, sql);
        };
        // Lives outside the inner block because the exception is gone by the time on_retry gets
        // the text.
        std::string lockedText;
        {
            std::unique_lock<std::mutex> held;
            if (lock_) held = std::unique_lock<std::mutex>(*lock_);
            try {
                if (!db_) throw SqliteError("Cannot operate on a closed database.", SQLITE_MISUSE);
                Result result = body();
                report();
                return result;
            } catch (const SqliteError &e) {
                rollbackIfOpen();
                report();
                // Both tests are needed: "no such table" is also operational, as SQLITE_ERROR, but
                // would fail the same way for ever. Only a text such as "database is locked" leads
                // to another round.
                if (!e.operational() || std::string_view(e.what()).find("locked") == std::string_view::npos) throw;
                lockedText = e.what();
            } catch (...) {
                rollbackIfOpen();
                report();
                throw;
            }
        }
        // The mutex has been released by now, so other threads sharing it can work during the
        // callback and the pause.
        if (tuning_.on_retry) tuning_.on_retry(lockedText);
        std::this_thread::sleep_for(randomPause());
    }
}

std::vector<SqlRow> SqliteDatabase::select(std::string_view sql, const std::vector<SqlValue> &params) {
    return run<std::vector<SqlRow>>(sql, [&] {
        runPlain(db_, "BEGIN");
        std::vector<SqlRow> rows;
        {
            // The inner block finalizes the statement before COMMIT, so no read is still open when
            // the transaction ends.
            Statement statement(db_, sql);
            statement.bind(params);
            // Without names the rows hold a null pointer, and looking a column up by name throws.
            auto names = rowsByName_ ? statement.columnNames() : nullptr;
            while (statement.step()) rows.emplace_back(statement.row(), names);
        }
        runPlain(db_, "COMMIT");
        return rows;
    });
}

long long SqliteDatabase::execute(std::string_view sql, const std::vector<SqlValue> &params) {
    // An empty parameter list still makes one row, so the statement runs once. executemany with no
    // rows prepares the statement, runs nothing and returns 0.
    return executemany(sql, {params});
}

long long SqliteDatabase::executemany(std::string_view sql, const std::vector<std::vector<SqlValue>> &paramRows) {
    return run<long long>(sql, [&] {
        // Take the write lock at once: a read lock upgraded later can be
        // refused without waiting when another connection is writing.
        runPlain(db_, "BEGIN IMMEDIATE");
        // A running total for the connection, so the difference adds up the changes of all the
        // rows: 10 before and 13 after gives 3. Changes made by triggers count too.
        const long long before = sqlite3_total_changes64(db_);
        {
            Statement statement(db_, sql);
            for (const auto &params : paramRows) {
                statement.bind(params);
                // Rows that the statement returns, as with RETURNING, are stepped over and
                // discarded.
                while (statement.step()) {
                }
            }
        }
        const long long changed = sqlite3_total_changes64(db_) - before;
        runPlain(db_, "COMMIT");
        return changed;
    });
}

void SqliteDatabase::executeScript(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a view does not promise. The copy sits outside
    // the body so that retries reuse it.
    const std::string text(sql);
    run<bool>(sql, [&] {
        runPlain(db_, "BEGIN IMMEDIATE");
        // The script already runs inside a transaction, so a BEGIN of its own would fail.
        runPlain(db_, text.c_str());
        runPlain(db_, "COMMIT");
        return true;
    });
}

}  // namespace vantorell
