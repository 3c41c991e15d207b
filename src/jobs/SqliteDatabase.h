#pragma once
// A small wrapper over one SQLite connection. Every statement runs in its own
// transaction and is retried, without limit, while the database reports that
// it is locked by another connection. Slow statements are logged.
#include "common/Error.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace vantorell {

// A value bound to or read from a statement.
using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;

class SqliteError : public VantorellError {
public:
    SqliteError(const std::string &what, int code);
    const char *typeName() const override { return "SqliteError"; }
    // The SQLite result code (extended where SQLite gives one).
    int code() const { return code_; }
    // Failures of the database's operation (locked, busy, I/O, ...) as
    // opposed to constraint violations or misuse.
    bool operational() const;

private:
    int code_;
};

// One row of a result. Columns are addressable by name when the database was
// opened with rows by name.
class SqlRow {
public:
    SqlRow(std::vector<SqlValue> values, std::shared_ptr<const std::vector<std::string>> names)
        : values_(std::move(values)), names_(std::move(names)) {}

    size_t size() const { return values_.size(); }
    const SqlValue &operator[](size_t column) const { return values_.at(column); }
    const SqlValue &operator[](std::string_view column) const;

    bool isNull(size_t column) const { return std::holds_alternative<std::nullptr_t>(values_.at(column)); }
    // The value as text (numbers are written out, null is "").
    std::string text(size_t column) const;
    // The value as an integer (text is read as a number, null is 0).
    long long integer(size_t column) const;

private:
    std::vector<SqlValue> values_;
    std::shared_ptr<const std::vector<std::string>> names_;
};

// Knobs with fixed values in the agent; tests shorten the wait.
struct SqliteTuning {
    // How long a connection waits for a lock before reporting it locked.
    int busy_timeout_ms = 5000;
    // Called with the failure text before each retry on a locked database.
    std::function<void(const std::string &)> on_retry = nullptr;
};

class SqliteDatabase {
public:
    // Opens (creating when needed) the database file. `lock`, when given, is
    // held while each statement runs. `rows_by_name` makes the columns of
    // selected rows addressable by name. Throws SqliteError.
    explicit SqliteDatabase(std::string path, std::mutex *lock = nullptr, bool rows_by_name = false,
                            SqliteTuning tuning = {});
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    std::vector<SqlRow> select(std::string_view sql, const std::vector<SqlValue> &params = {});
    // Number of rows changed.
    long long execute(std::string_view sql, const std::vector<SqlValue> &params = {});
    long long executemany(std::string_view sql, const std::vector<std::vector<SqlValue>> &paramRows);
    // Several statements without parameters, separated by ";", in one
    // transaction: one commit (and one wait for the disk) for all of them.
    void executeScript(std::string_view sql);

    void close();
    bool isOpen() const { return db_ != nullptr; }
    const std::string &path() const { return path_; }
    // While a file of this name exists, every statement's duration is logged.
    std::string traceMarkerPath() const { return path_ + "trace"; }

private:
    template <typename Result, typename Body>
    Result run(std::string_view sql, Body &&body);
    void rollbackIfOpen();

    std::string path_;
    std::mutex *lock_;
    bool rowsByName_;
    SqliteTuning tuning_;
    sqlite3 *db_ = nullptr;
};

}  // namespace vantorell
