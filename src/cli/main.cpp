// vantorell: the command line of the running Vantorell Agent. See
// `vantorell --help` and the README's "Command line and control channel".
#include "cli/CommandLine.h"
#include "cli/ControlClient.h"
#include "common/ControlProtocol.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

using namespace vantorell;
using namespace vantorell::cli;
using json = nlohmann::json;

namespace {

std::string socketPath() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    return control::socketPath(runtime ? std::optional<std::string>(runtime) : std::nullopt, unsigned(::getuid()));
}

int noAgent(const std::string &path) {
    // Something else in the socket's place keeps any agent from listening there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        std::cerr << "vantorell: no agent can listen at \"" << path << "\": a "
                  << (S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link" : "file")
                  << " is in the socket's place. Remove it, then start the agent again.\n";
        return NoAgent;
    }
    std::cerr << "vantorell: no Vantorell Agent is running for this user.\n"
                 "Start one with:  vantorell --start   (or run: vantorell-agent -hide)\n";
    return NoAgent;
}

// The channel is not this user's: said, and nothing sent.
int refusedChannel(const std::string &why) {
    std::cerr << "vantorell: " << why << "\n";
    return Failure;
}

// The agent's error, printed; its exit code.
int reportError(const json &reply, bool asJson) {
    const json error = reply.value("error", json::object());
    const std::string code = error.value("code", "");
    if (asJson) {
        json out = {{"error", error}};
        for (const char *key : {"field", "failed", "done", "local"})
            if (reply.contains(key)) out[key] = reply[key];
        std::cout << out.dump() << std::endl;
    }
    std::string field = reply.value("field", "");
    std::cerr << "vantorell: " << printable(error.value("message", "the agent refused the request"))
              << (field.empty() ? "" : " [" + printable(field) + "]") << "\n";
    return exitForErrorCode(code);
}

// The reply without the protocol's own members.
json payload(json reply) {
    for (const char *key : {"v", "id", "ok"}) reply.erase(key);
    return reply;
}

std::string ownFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    std::string path(buffer, size_t(n));
    return path.substr(0, path.find_last_of('/'));
}

// Whether Qt would find no display to show the agent on.
bool noDisplay() {
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char *v = std::getenv(name); v && *v) return false;
    return true;
}

// Starts `vantorell-agent -hide` in its own session, found beside this
// program, else on PATH. Its early output goes to `output` (the agent keeps
// its own log): it says why an agent that ends at once could not start.
// Without a display it runs offscreen, with no window and no tray icon.
pid_t launchAgent(int output, bool offscreen) {
    std::string agent = ownFolder() + "/vantorell-agent";
    if (::access(agent.c_str(), X_OK) != 0) agent = "vantorell-agent";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setsid();
    if (offscreen) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 0);
    const int out = output >= 0 ? output : null;
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    char *argv[] = {const_cast<char *>("vantorell-agent"), const_cast<char *>("-hide"), nullptr};
    if (agent.find('/') != std::string::npos)
        ::execv(agent.c_str(), argv);
    else
        ::execvp(agent.c_str(), argv);
    const std::string why = "vantorell-agent could not be run: " + std::string(std::strerror(errno)) + "\n";
    if (::write(2, why.data(), why.size()) < 0) {
    }
    ::_exit(127);
}

// What the agent printed (its last lines), for an agent that ended at once.
std::string earlyOutput(int output) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(output, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, size_t(n));
        at += n;
        if (text.size() > 65536) text.erase(0, text.size() - 16384);
    }
    const size_t from = text.size() > 4000 ? text.find('\n', text.size() - 4000) : std::string::npos;
    if (from != std::string::npos) text.erase(0, from + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return printable(text, true);
}

// Launches the agent and waits for it to answer and go online.
int startAgent(ControlClient &client, const std::string &path) {
    std::cerr << "Starting the Vantorell Agent..." << std::endl;
    const bool offscreen = noDisplay();
    if (offscreen) std::cerr << "There is no display: the agent runs offscreen, with no window and no tray icon." << std::endl;
    // Unlinked at once: nothing is left behind, and the agent's later output goes nowhere visible.
    char name[] = "/tmp/vantorell-start-XXXXXX";
    const int output = ::mkostemp(name, O_CLOEXEC);
    if (output >= 0) ::unlink(name);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{output};
    const pid_t pid = launchAgent(output, offscreen);
    if (pid < 0) {
        std::cerr << "vantorell: could not start vantorell-agent: " << std::strerror(errno) << "\n";
        return Failure;
    }
    const char *waitText = std::getenv("VANTORELL_START_TIMEOUT");
    const double limit = waitText ? std::atof(waitText) : 60.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(limit * 1000));
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::cerr << "vantorell: the agent ended at once (exit status "
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << ")";
            const std::string said = output >= 0 ? earlyOutput(output) : std::string();
            if (said.empty())
                std::cerr << " without a word; see its log in the agent's logs folder.\n";
            else
                std::cerr << ". It said:\n" << said << "\n";
            return Failure;
        }
        std::string why;
        if (!client.connected() && !client.connect(path, &why) && client.refused()) return refusedChannel(why);
        if (client.connected()) {
            answered = true;
            const auto status = client.request({{"cmd", "status"}}, 5000);
            if (!status) {
                client.close();
            } else if (status->value("online", false)) {
                std::cerr << "The agent is online (" << printable(status->value("farm", json()).dump()) << ")."
                          << std::endl;
                return Ok;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (answered) {
        std::cerr << "vantorell: the agent runs but is not connected to the farm yet.\n";
        return Offline;
    }
    std::cerr << "vantorell: the agent did not open its control channel in time.\n";
    return Failure;
}

class Printer {
public:
    explicit Printer(bool tty) : tty_(tty) {}
    // A line that stays.
    void line(const std::string &text) {
        clearBar();
        std::cout << text << std::endl;
    }
    // The upload of a job: a bar redrawn in place on a terminal, a line per tenth otherwise.
    void upload(const std::string &job, long long done, long long total, bool open) {
        if (tty_) {
            std::cout << "\r\033[K" << "Uploading " << job << "  " << progressBar(done, total) << std::flush;
            barShown_ = true;
            if (!open) line("Uploaded " + job + " (" + humanBytes(total) + ")");
            return;
        }
        const int tenth = total > 0 ? int(done * 10 / total) : 10;
        int &last = lastTenth_.emplace(job, -1).first->second;
        if (open && tenth == last) return;
        last = tenth;
        std::cout << (open ? "Uploading " + job + "  " + progressBar(done, total)
                           : "Uploaded " + job + " (" + humanBytes(total) + ")")
                  << std::endl;
    }

private:
    void clearBar() {
        if (barShown_) std::cout << "\r\033[K";
        barShown_ = false;
    }
    bool tty_;
    bool barShown_ = false;
    std::map<std::string, int> lastTenth_;
};

// Follows the events of the named jobs (all jobs when empty) until each has
// finished; forever for `watch`.
std::optional<json> subscribe(ControlClient &client) { return client.request({{"cmd", "subscribe"}}, 30000); }

// Connects again and subscribes, for as long as the agent takes to come
// back (VANTORELL_RECONNECT_TIMEOUT seconds, 60 by default); absent when it
// did not.
std::optional<json> resubscribe(ControlClient &client, const std::string &path) {
    const char *limitText = std::getenv("VANTORELL_RECONNECT_TIMEOUT");
    const double limit = limitText ? std::atof(limitText) : 60.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    do {
        client.close();
        if (client.connect(path)) {
            auto reply = subscribe(client);
            if (reply && reply->value("ok", false)) return reply;
        } else if (client.refused()) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// `reply` is the answer to the subscription, made before the jobs existed
// when waiting for a submission, so no event of theirs is missed. With
// `reconnect`, a lost connection is made again and following goes on.
int follow(ControlClient &client, const std::optional<json> &reply, const std::set<std::string> &names, bool asJson,
           bool untilDone, bool initial = false, const std::function<std::optional<json>()> &reconnect = {}) {
    if (!reply) {
        std::cerr << "vantorell: the agent went away.\n";
        return Failure;
    }
    if (!reply->value("ok", false)) return reportError(*reply, asJson);
    Printer printer(!asJson && ::isatty(1));
    std::map<std::string, std::string> lines;
    std::map<std::string, json> last;
    std::vector<std::string> leftOut;  // "job: file (reason)"
    auto mine = [&](const std::string &name) { return names.empty() || names.count(name); };
    auto onJob = [&](const json &job) {
        const std::string name = job.value("name", "");
        if (!mine(name)) return;
        last[name] = job;
        const std::string text = jobLine(job);
        if (lines[name] == text) return;
        lines[name] = text;
        if (!asJson) printer.line(text);
    };
    auto finished = [&] {
        if (names.empty()) return false;
        for (const auto &n : names)
            if (!last.count(n) || !isFinished(last[n].value("state", ""))) return false;
        return true;
    };
    for (const auto &job : reply->value("jobs", json::array())) {
        // The state at the subscription, in the events' own form.
        if (asJson && initial) std::cout << json{{"v", 1}, {"event", "job"}, {"job", job}}.dump() << std::endl;
        onJob(job);
    }
    if (!reply->value("online", true) && !asJson) printer.line("The agent is offline; waiting for it to reconnect.");
    while (!(untilDone && finished())) {
        const auto event = client.nextEvent();
        if (!event && reconnect) {
            // The jobs go on without us: follow them again from what the
            // agent knows now.
            if (!asJson) printer.line("Lost the connection to the agent; connecting again.");
            if (const auto again = reconnect()) {
                for (const auto &job : again->value("jobs", json::array())) onJob(job);
                continue;
            }
        }
        if (!event) {
            std::cerr << "\nvantorell: the agent went away.\n";
            return Failure;
        }
        const std::string kind = event->value("event", "");
        std::string about;
        if (kind == "job") about = event->value("job", json::object()).value("name", "");
        if (kind == "upload") about = event->value("job", "");
        if (kind == "job_removed") about = event->value("name", "");
        if (asJson && (about.empty() || mine(about))) std::cout << event->dump() << std::endl;
        if (kind == "upload") {
            const std::string job = event->value("job", "");
            if (mine(job) && !asJson)
                printer.upload(printable(job), event->value("done", 0LL), event->value("total", 0LL),
                               event->value("open", false));
            // The upload's end names the files it could not send: the job
            // renders without them, which a script must not take for success.
            const auto failedFiles = event->find("failed");
            if (mine(job) && failedFiles != event->end() && failedFiles->is_array())
                for (const auto &f : *failedFiles) {
                    const std::string name = f.is_object() ? f.value("name", "") : "";
                    const std::string error = f.is_object() ? f.value("error", "") : "";
                    leftOut.push_back(printable(job) + ": " + printable(name) +
                                      (error.empty() ? "" : " (" + printable(error) + ")"));
                    if (!asJson) printer.line("Left out of " + leftOut.back());
                }
        } else if (kind == "job") {
            onJob(event->value("job", json::object()));
        } else if (kind == "online" && !asJson) {
            printer.line(event->value("online", false) ? "The agent is online." : "The agent went offline.");
        } else if (kind == "job_removed" && !asJson && mine(event->value("name", ""))) {
            printer.line(printable(event->value("name", "")) + " is no longer listed by the farm");
        }
    }
    bool failed = false;
    std::set<std::string> folders;
    for (const auto &n : names) {
        if (isFailed(last[n].value("state", ""))) failed = true;
        const std::string folder = last[n].value("output_folder", "");
        if (!folder.empty()) folders.insert(folder);
    }
    if (!asJson) {
        if (failed) {
            printer.line("A job did not finish: see vantorell jobs.");
        } else {
            for (const auto &f : folders) printer.line("Frames delivered to " + printable(f));
        }
        if (!leftOut.empty())
            printer.line(std::to_string(leftOut.size()) + " file(s) could not be uploaded; the farm rendered without them.");
    }
    return failed || !leftOut.empty() ? JobFailed : Ok;
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

int run(const Options &o) {
    const std::string path = socketPath();
    ControlClient client;
    std::string why;
    if (!client.connect(path, &why)) {
        if (client.refused()) return refusedChannel(why);
        if (!o.start) return noAgent(path);
        const int started = startAgent(client, path);
        if (started != Ok || o.command.empty()) return started;
    } else if (o.command.empty()) {
        std::cerr << "The agent is already running." << std::endl;
        return Ok;
    }
    const std::string &c = o.command;
    json request = {{"cmd", c}};
    int timeout = 120000;
    if (c == "submit") {
        request["scene"] = absolute(o.args[0]);
        if (!o.app.empty()) request["app"] = o.app;
        if (!o.frames.empty()) request["frames"] = o.frames;
        if (!o.output.empty()) request["output"] = absolute(o.output);
        if (!o.outputName.empty()) request["output_name"] = o.outputName;
        if (!o.format.empty()) request["output_format"] = o.format;
        if (!o.email.empty()) request["email"] = o.email;
        if (o.power) request["power"] = *o.power;
        timeout = -1;  // a large job folder takes its time to walk
    } else if (c == "hold" || c == "unhold" || c == "cancel") {
        request["jobs"] = o.args;
    } else if (c == "power") {
        request["jobs"] = o.args;
        request["power"] = *o.power;
    } else if (c == "logs") {
        request["job"] = o.args[0];
    } else if (c == "watch") {
        return follow(client, subscribe(client), {}, o.json, false, o.initial);
    }
    std::optional<json> subscribed;
    if (c == "submit" && o.wait) {
        subscribed = subscribe(client);
        if (!subscribed || !subscribed->value("ok", false)) return follow(client, subscribed, {}, o.json, true);
    }
    const auto reply = client.request(request, timeout);
    if (!reply) {
        std::cerr << "vantorell: the agent did not answer.\n";
        return Failure;
    }
    if (!reply->value("ok", false)) {
        if (c == "jobs" && !o.json && reply->contains("local")) std::cout << jobsTable(*reply);
        return reportError(*reply, o.json);
    }
    if (o.json) {
        std::cout << payload(*reply).dump() << std::endl;
    } else if (c == "status") {
        std::cout << statusTable(*reply);
    } else if (c == "jobs") {
        std::cout << jobsTable(*reply);
    } else if (c == "logs") {
        std::cout << logsText(*reply);
    } else if (c == "submit") {
        for (const auto &name : reply->value("jobs", json::array()))
            std::cout << printable(name.get<std::string>()) << "\n";
        std::cout << std::flush;
    } else {
        std::cout << "Done: ";
        bool first = true;
        for (const auto &name : reply->value("done", json::array())) {
            std::cout << (first ? "" : ", ") << printable(name.get<std::string>());
            first = false;
        }
        std::cout << std::endl;
    }
    // A script asks "is the agent online?" with the status alone; the table
    // (or JSON) says the rest.
    if (c == "status" && !reply->value("online", false)) return Offline;
    // Files the job folder holds that cannot travel (pipes, sockets, devices).
    int leftOut = 0;
    if (c == "submit")
        for (const auto &f : reply->value("left_out", json::array())) {
            if (!f.is_object()) continue;
            ++leftOut;
            if (!o.json)
                std::cerr << "Left out of the job: " << printable(f.value("name", "")) << " ("
                          << printable(f.value("error", "")) << ")\n";
        }
    if (c == "submit" && o.wait) {
        std::set<std::string> names;
        for (const auto &name : reply->value("jobs", json::array())) names.insert(name.get<std::string>());
        const int followed = follow(client, subscribed, names, o.json, true, false,
                                    [&client, &path] { return resubscribe(client, path); });
        // The farm renders without them: a script must not take that for success.
        if (followed == Ok && leftOut > 0) {
            if (!o.json) std::cerr << leftOut << " file(s) were left out of the job; the farm rendered without them.\n";
            return JobFailed;
        }
        return followed;
    }
    return Ok;
}

}  // namespace

int main(int argc, char **argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Parsed parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::cerr << "vantorell: " << parsed.error << "\nTry: vantorell --help\n";
        return Usage;
    }
    const Options &o = *parsed.options;
    if (o.help) {
        std::cout << helpText(o.command);
        return Ok;
    }
    try {
        return run(o);
    } catch (const std::exception &e) {
        std::cerr << "vantorell: " << e.what() << "\n";
        return Failure;
    }
}
