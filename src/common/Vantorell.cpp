/*
 * Writes the agent's daily log and prunes old files, words times and counts for people, and
 * reports caught exceptions. log() joins LOGDIR with a dated file name, and the pruning builds its
 * cut-off name with the same logFileName, so a change to that format affects both. logException
 * turns one failure into several log() calls. LOGDIR is read without a lock, so it has to be set
 * before other threads log.
 */
#include "common/Vantorell.h"
#include "common/Paths.h"

#include "common/Error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace vantorell {

std::string LOGDIR = "c:\\vantorell\\logs\\";

void setLogDir(const std::string &dir) { LOGDIR = dir; }

namespace {


// localtime_r fills the caller's own struct, so threads do not share a buffer as they would with
// localtime.
std::tm localTm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string programName() {
    // Worked out once; later calls return the same string. A program at "/opt/x/agent.bin" gives
    // "agent", and dot > 0 keeps a name such as ".agent" whole.
    static const std::string name = [] {
        char buf[PATH_MAX];
        // readlink writes no terminating null, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string("Vantorell Agent");
        auto slash = path.find_last_of("/\\");
        std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        auto dot = file.rfind('.');
        if (dot != std::string::npos && dot > 0) file.resize(dot);
        return file;
    }();
    return name;
}

std::string logFileName(std::string_view logName, const std::tm &d) {
    // tm_year counts from 1900 and tm_mon from 0. The zero padding makes text order equal date
    // order, which remove_old_logs_at relies on.
    return fmt::format("{}-{:04}-{:02}-{:02}.log", logName, d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
}

std::string logLine(std::chrono::system_clock::time_point when, std::string_view text) {
    using namespace std::chrono;
    auto sinceEpoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    // The cast truncates towards zero: -0.25 s becomes 0 s, and taking one off gives -1 s plus 750
    // ms instead of a negative millisecond count.
    if (sinceEpoch < secs) secs -= seconds(1);  // floor for times before the epoch
    int millis = int(duration_cast<milliseconds>(sinceEpoch - secs).count());
    std::tm tm = localTm(std::time_t(secs.count()));
    return fmt::format("{:02}:{:02}:{:02}.{:03}  {}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis, text);
}

void log(std::string_view text, std::string_view logName) {
    std::string path, line;
    try {
        auto now = std::chrono::system_clock::now();
        std::tm date = localTm(std::chrono::system_clock::to_time_t(now));
        path = joinPath(LOGDIR, logFileName(logName.empty() ? std::string_view(programName()) : logName, date));
        line = logLine(now, text);
        line += '\n';
    } catch (...) {
        // Without a path and a line there is nothing to write, and a logging failure must not
        // reach the caller, which may be a destructor or an exception handler.
        return;
    }
    // One append per line: lines from several threads never interleave.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
    // Standard output gets the line even when the log file could not be opened.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void remove_old_logs(int days) { remove_old_logs_at(std::chrono::system_clock::now(), days); }

void remove_old_logs_at(std::chrono::system_clock::time_point now, int days) {
    const std::string program = programName();
    std::tm then = localTm(std::chrono::system_clock::to_time_t(now));
    // The day may drop below 1; mktime carries it into earlier months. In a non-leap year 10 March
    // less 30 days is day -20, which becomes 8 February.
    then.tm_mday -= days;
    then.tm_hour = 12;  // noon keeps daylight-saving changes from moving the date
    // Lets mktime decide whether daylight saving applies on the target date instead of keeping
    // today's flag.
    then.tm_isdst = -1;
    std::time_t t = std::mktime(&then);
    const std::string threshold = logFileName(program, localTm(t));

    DIR *dir = ::opendir(LOGDIR.c_str());
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot list the log folder \"" + LOGDIR + "\"");
    // Names are gathered first and deleted after the listing is closed, so the folder does not
    // change while it is being read.
    std::vector<std::string> doomed;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() >= 4 && name.compare(0, program.size(), program) == 0 &&
            name.compare(name.size() - 4, 4, ".log") == 0 && name < threshold)
            doomed.push_back(name);
    }
    ::closedir(dir);
    for (const auto &name : doomed) ::unlink(joinPath(LOGDIR, name).c_str());
}

std::string humanize(std::optional<double> time) {
    return humanize_at(time, double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count()) / 1000.0);
}

// Each loop takes the first step whose limit is not exceeded. With 400 s to go, 5 minutes (limit
// 360) is passed over and 10 minutes (limit 660) fits. Beyond 99 weeks, or without a time, the
// text is empty.
std::string humanize_at(std::optional<double> time, double now) {
    if (!time || *time == 0) return {};
    const double d = *time - now;
    for (int n : {5, 10, 15, 20, 30, 40, 50, 60, 75, 90})
        if (d <= 60.0 * n + 60) return fmt::format("in {} minutes", n);
    for (int n = 2; n <= 71; ++n)
        if (d <= 3600.0 * n + 600) return fmt::format("in {} hours", n);
    for (int n = 3; n <= 13; ++n)
        if (d <= 86400.0 * n + 3600) return fmt::format("in {} days", n);
    for (int n = 3; n <= 99; ++n)
        if (d <= 7 * 86400.0 * n) return fmt::format("in {} weeks", n);
    return {};
}

std::pair<long long, std::string> plural(long long count, const std::string &word,
                                         const std::optional<std::string> &pluralForm) {
    if (count == 1) return {count, word};
    return {count, pluralForm ? *pluralForm : word + "s"};
}

std::string withCommas(long long n) {
    // Work on the unsigned magnitude so the smallest long long needs no special case.
    unsigned long long m = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string digits = std::to_string(m);
    std::string out = n < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left form whole groups of three: "1234567" gets one at
        // i = 1 and i = 4. The i > 0 test keeps "100000" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

cd::cd(const std::string &folder) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) throw std::system_error(errno, std::generic_category(), "getcwd");
    // Stored before the change of folder. If chdir then fails, the constructor throws, the
    // destructor does not run, and the working directory is still the old one.
    previous_ = buf;
    if (::chdir(folder.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot enter \"" + folder + "\"");
}

cd::~cd() {
    // A destructor must not throw, so a failed return is only logged.
    if (::chdir(previous_.c_str()) != 0) log("cannot return to \"" + previous_ + "\"");
}

void logException(const std::exception_ptr &failure) {
    try {
        // Rethrowing is how the type behind an exception_ptr is recovered; the handlers go from
        // the most specific, which has its own trace and locals, to the catch-all.
        std::rethrow_exception(failure);
    } catch (const VantorellError &e) {
        log(fmt::format("Traceback (most recent call first):\n{}{}: {}", e.trace(), e.typeName(), e.what()));
        log("Locals:");
        log(fmt::format("\ttype = {}", e.typeName()));
        log(fmt::format("\tmessage = {}", e.what()));
        for (const auto &[name, value] : e.locals()) log(fmt::format("\t{} = {}", name, value));
    } catch (const std::exception &e) {
        // Failures of other kinds carry no trace of their own: log where they were caught.
        log(fmt::format("Traceback (caught at):\n{}exception: {}", currentStackTrace(2), e.what()));
        log("Locals:");
        log(fmt::format("\tmessage = {}", e.what()));
    } catch (...) {
        log(fmt::format("Traceback (caught at):\n{}unknown failure", currentStackTrace(2)));
        log("Locals:");
    }
}

}  // namespace vantorell
