#pragma once
// The common module: the daily log, old-log removal, the exception guard and
// small text helpers used everywhere in the agent.
#include <fmt/format.h>

#include <QString>
#include <ctime>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantorell {

// Folder of the daily logs. Holds a path that does not exist until start-up
// points it at the agent's log folder; set before any other thread starts.
extern std::string LOGDIR;
void setLogDir(const std::string &dir);

// The program's file name without folder and extension; the default log name.
std::string programName();

// Appends one time-stamped line to today's log (and prints it). Never fails.
void log(std::string_view text, std::string_view logName = {});
inline void log(const char *text) { log(std::string_view(text)); }
inline void log(const std::string &text) { log(std::string_view(text)); }
inline void log(const QString &text) { log(std::string_view(text.toStdString())); }
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args &&...args) {
    log(fmt::format(format, std::forward<Args>(args)...));
}

// File name of the log for the given local date ("name-YYYY-MM-DD.log").
std::string logFileName(std::string_view logName, const std::tm &localDate);
// The line as written, without the line separator.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view text);

// Deletes this program's logs older than the given number of days. Fails only
// when the log folder cannot be listed.
void remove_old_logs(int days = 30);
// The same rule against an explicit "today", for tests.
void remove_old_logs_at(std::chrono::system_clock::time_point now, int days = 30);

// Coarse phrase for a future time in seconds since the epoch ("in 3 hours").
std::string humanize(std::optional<double> time);
std::string humanize_at(std::optional<double> time, double now);

// (count, word form): the word as is for 1, else the plural form or word + "s".
std::pair<long long, std::string> plural(long long count, const std::string &word,
                                         const std::optional<std::string> &pluralForm = {});

// A whole number with comma thousands separators ("100,000"), as the log and
// user messages write counts and byte sizes.
std::string withCommas(long long n);

// Scoped change of the process's working directory.
class cd {
public:
    explicit cd(const std::string &folder);
    ~cd();
    cd(const cd &) = delete;
    cd &operator=(const cd &) = delete;

private:
    std::string previous_;
};

// Logs what escaped: the trace of where it was raised and what it carries.
void logException(const std::exception_ptr &failure);

// The exception guard: calls f, and if a failure escapes it logs its trace and
// passes it on. C++ cannot list a frame's local variables after the fact, so
// "Locals:" is followed by what the failure itself carries (its type and text).
template <typename F, typename... Args>
decltype(auto) guarded(F &&f, Args &&...args) {
    try {
        return std::forward<F>(f)(std::forward<Args>(args)...);
    } catch (...) {
        logException(std::current_exception());
        throw;
    }
}

// Runs an event handler, timer or callback: a failure inside is logged and
// goes no further, so the event loop (or the thread) carries on.
template <typename F>
void underGuard(F &&f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
        try {
            logException(std::current_exception());
        } catch (...) {
        }
    }
}

// Wraps a callable so that every call runs under the guard.
template <typename F>
auto logExceptionDecorator(F f) {
    return [f = std::move(f)](auto &&...args) mutable -> decltype(auto) {
        return guarded(f, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace vantorell
