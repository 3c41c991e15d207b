#pragma once
// The `vantorell` command line: its arguments, its exit codes and the way it
// prints what the agent answers. Plain C++ with no Qt, tested on its own.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vantorell::cli {

// Exit codes; scripts rely on them.
enum Exit : int {
    Ok = 0,
    Failure = 1,        // anything else: the agent went away, an answer made no sense
    Usage = 2,          // the command line was wrong
    Invalid = 3,        // the agent would not take the request (validation, bad job name)
    FarmRefused = 4,    // the farm refused or did not answer
    Offline = 5,        // the agent runs but is not connected to the farm
    NoAgent = 6,        // no agent runs for this user
    JobFailed = 7,      // --wait: a job was cancelled or could not be submitted
};

struct Options {
    std::string command;              // status, jobs, submit, hold, unhold, cancel, power, logs, watch; "" with --start alone
    std::vector<std::string> args;    // job names, the scene, the power
    bool json = false;
    bool wait = false;
    bool start = false;               // launch the agent when none runs
    bool help = false;
    bool initial = false;             // watch --json: the known jobs first, as job events
    std::string app, frames, output, outputName, format, email;
    std::optional<double> power;
};

struct Parsed {
    std::optional<Options> options;
    std::string error;  // usage error, when options is absent and help was not asked
};

// Parses argv after the program name.
Parsed parse(const std::vector<std::string> &args);

// Overall help, or one command's ("" for the overall one); empty for an unknown command.
std::string helpText(const std::string &command);

// The exit code for an error code of the agent.
Exit exitForErrorCode(const std::string &code);

// Tables for people.
std::string statusTable(const nlohmann::json &status);
std::string jobsTable(const nlohmann::json &reply);
std::string logsText(const nlohmann::json &reply);

// Text from outside with its control characters (C0, DEL, C1) replaced by
// "?", so that it cannot steer the terminal; `multiline` keeps line feeds
// and tabs.
std::string printable(const std::string &text, bool multiline = false);

// "1.5 MB", "312 bytes".
std::string humanBytes(long long bytes);
// "[##########..........]  50%  1.5 MB of 3.0 MB" in `width` columns of bar.
std::string progressBar(long long done, long long total, int width = 30);
// One line about a job's progress while waiting or watching.
std::string jobLine(const nlohmann::json &job);
// States after which a job changes no more.
bool isFinished(const std::string &state);
bool isFailed(const std::string &state);

}  // namespace vantorell::cli
