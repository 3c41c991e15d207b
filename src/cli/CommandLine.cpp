/*
 * Turns the words of the `vantorell` command line into checked options, and the agent's JSON
 * answers into text for people. parse() sorts the words in one pass, then checks them against the
 * command it found, and gives either options or one error message. The printing functions work on
 * JSON already received: strings from it pass through printable(), mostly by way of text(), before
 * they join a line, table or log. Nothing here does any input or output or keeps state between
 * calls beyond constant lists.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace vantorell::cli {

using json = nlohmann::json;

namespace {

// parse() refuses a word that is not listed here, and helpText() has its own branch per command,
// so a new command needs an entry in both. The list is built once, on first use.
const std::vector<std::string> &commands() {
    static const std::vector<std::string> all = {"status", "jobs",  "submit", "hold", "unhold",
                                                 "cancel", "power", "logs",   "watch"};
    return all;
}

bool isCommand(const std::string &word) {
    return std::find(commands().begin(), commands().end(), word) != commands().end();
}

// Absent for anything but a finite number above 0, so callers need only one test.
std::optional<double> positiveNumber(const std::string &text) {
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        // std::stod stops at the first character it cannot use, so "2x" would pass as 2 without
        // the length check. Writing !(v > 0) also catches NaN, and "inf", which stod accepts,
        // falls to isfinite.
        if (used != text.size() || !(v > 0) || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (...) {
        // stod throws both for text without a number and for one out of range, such as "1e999".
        return std::nullopt;
    }
}

// Farm text, made safe for a terminal.
std::string text(const json &j, const char *key) {
    // A missing key and a null both give an empty string, which callers replace by "-" or leave
    // out.
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return printable(it->get<std::string>());
    // Numbers and other values appear as their JSON text, so 12 becomes "12".
    return printable(it->dump());
}

// A fixed number of decimals keeps a column even: 1.5 with two decimals gives "1.50". A missing or
// non-numeric value gives "-", which differs from a real 0.
std::string number(const json &j, const char *key, int decimals) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, it->get<double>());
    return buffer;
}

// Both separators count, whatever system this runs on: "C:\work\a.blend" and "/work/a.blend" both
// give "a.blend". A path without one is returned whole.
std::string baseName(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Columns padded to their widest cell; numbers right-aligned.
std::string table(const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows,
                  const std::vector<bool> &right) {
    // Cells are matched to widths and alignments by position, so no row may have more cells than
    // `head`, and `right` needs an entry for each column.
    std::vector<size_t> width(head.size());
    auto measure = [&](const std::vector<std::string> &r) {
        for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    };
    // The heading and the rows are all measured before a line is built. The padding is an unsigned
    // subtraction, which would wrap for a cell wider than its column.
    measure(head);
    for (const auto &r : rows) measure(r);
    std::string out;
    auto line = [&](const std::vector<std::string> &r) {
        std::string l;
        for (size_t i = 0; i < r.size(); ++i) {
            const std::string pad(width[i] - r[i].size(), ' ');
            if (i) l += "  ";
            // A left-aligned last cell gets no padding, so lines do not end in spaces.
            l += right[i] ? pad + r[i] : (i + 1 == r.size() ? r[i] : r[i] + pad);
        }
        out += l + "\n";
    };
    line(head);
    for (const auto &r : rows) line(r);
    return out;
}

}  // namespace

// Usage errors come back as text with the options absent; the loop handles single words, and the
// part after it handles what depends on the command.
Parsed parse(const std::vector<std::string> &args) {
    Options o;
    // Moves the caller's index onto the value, so that the loop's own step then passes it. The
    // next word is taken whatever it looks like, a leading dash included.
    auto value = [&](size_t &i, const std::string &name, std::string &into) -> std::string {
        if (i + 1 >= args.size()) return name + " needs a value.";
        into = args[++i];
        return "";
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::string error;
        std::string powerText;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--wait") {
            o.wait = true;
        } else if (a == "--initial") {
            o.initial = true;
        } else if (a == "--start") {
            o.start = true;
        } else if (a == "--app") {
            error = value(i, a, o.app);
        } else if (a == "--frames") {
            error = value(i, a, o.frames);
        } else if (a == "--output") {
            error = value(i, a, o.output);
        } else if (a == "--output-name") {
            error = value(i, a, o.outputName);
        } else if (a == "--format") {
            error = value(i, a, o.format);
        } else if (a == "--email") {
            error = value(i, a, o.email);
        } else if (a == "--power") {
            error = value(i, a, powerText);
            // Only a value that was really there is checked; otherwise the message about the
            // missing value would be overwritten.
            if (error.empty()) {
                o.power = positiveNumber(powerText);
                if (!o.power) error = "--power needs a number above 0, not \"" + powerText + "\".";
            }
        } else if (a == "--") {
            // Everything after "--" is an argument, so a scene or job whose name begins with a
            // dash can be given. The command has to stand before it: "-- status" leaves the
            // command empty and ends in "Name a command."
            o.args.insert(o.args.end(), args.begin() + long(i) + 1, args.end());
            // A lone "-" is not an option but falls through to the plain words.
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "Unknown option " + a + ".";
        } else if (o.command.empty()) {
            // "help submit" is read as "submit --help". The word after "help" is taken unchecked
            // here and tested once the loop is done.
            if (a == "help") {
                o.help = true;
                if (i + 1 < args.size()) o.command = args[++i];
                continue;
            }
            if (!isCommand(a)) error = "Unknown command \"" + a + "\".";
            o.command = a;
        } else {
            o.args.push_back(a);
        }
        // The first error ends the parse, so the message is about the leftmost word at fault.
        if (!error.empty()) return {std::nullopt, error};
    }
    // Help is settled before the arguments are counted, so "submit --help" works without a scene.
    // An error met in the loop has already returned by now and wins over help.
    if (o.help) {
        if (!o.command.empty() && !isCommand(o.command)) return {std::nullopt, "Unknown command \"" + o.command + "\"."};
        return {o, ""};
    }
    // "--start" alone is the one way to get options with an empty command and no help asked;
    // callers must be ready for it.
    if (o.command.empty()) {
        if (o.start) return {o, ""};
        return {std::nullopt, "Name a command."};
    }
    const std::string &c = o.command;
    // Has to be worked out before the "power" branch below, which stores its own number in
    // o.power; after it, "power 2 a1" would look like a use of --power. An option given an empty
    // value counts as not given.
    auto submitOnly = !o.app.empty() || !o.frames.empty() || !o.output.empty() || !o.outputName.empty() ||
                      !o.format.empty() || !o.email.empty() || o.power || o.wait;
    if (c != "submit" && submitOnly) return {std::nullopt, "Those options belong to \"submit\"."};
    if (o.initial && c != "watch") return {std::nullopt, "--initial belongs to \"watch\"."};
    if ((c == "status" || c == "jobs" || c == "watch") && !o.args.empty())
        return {std::nullopt, "\"" + c + "\" takes no arguments."};
    if (c == "submit" && o.args.size() != 1) return {std::nullopt, "\"submit\" takes one scene file."};
    if ((c == "hold" || c == "unhold" || c == "cancel") && o.args.empty())
        return {std::nullopt, "\"" + c + "\" needs one or more job names."};
    if (c == "logs" && o.args.size() != 1) return {std::nullopt, "\"logs\" takes one job name."};
    // The first argument is the number and the rest are jobs: "power 2 a1 b2" ends with power 2
    // and the arguments a1 and b2. Asking for two arguments first ensures that one job is left
    // after the erase.
    if (c == "power") {
        if (o.args.size() < 2) return {std::nullopt, "\"power\" needs the power and one or more job names."};
        o.power = positiveNumber(o.args[0]);
        if (!o.power) return {std::nullopt, "The power must be a number above 0, not \"" + o.args[0] + "\"."};
        o.args.erase(o.args.begin());
    }
    return {o, ""};
}

// The commands, options and exit statuses are written out by hand, so a change to parse() or to
// the Exit values must be repeated in these texts.
std::string helpText(const std::string &command) {
    if (command.empty())
        return "Usage: vantorell [--start] COMMAND [OPTIONS] [ARGUMENTS]\n"
               "\n"
               "Talks to the Vantorell Agent running for this user.\n"
               "\n"
               "Commands:\n"
               "  status                  connection, account and uploads in progress\n"
               "  jobs [--json]           the farm's jobs and the local queue\n"
               "  submit SCENE [OPTIONS]  send a scene to the farm (see: vantorell submit --help)\n"
               "  hold JOB...             halt further processing\n"
               "  unhold JOB...           resume usual processing\n"
               "  cancel JOB...           cancel jobs (CPU time used so far is charged)\n"
               "  power N JOB...          change the jobs' power\n"
               "  logs JOB                the render logs of a job\n"
               "  watch [--json] [--initial]  follow uploads and job states until interrupted\n"
               "\n"
               "Options:\n"
               "  --start   start the agent (vantorell-agent -hide) when none runs, and wait for it\n"
               "  --json    print JSON for scripts instead of tables\n"
               "  --help    this text, or a command's with: vantorell COMMAND --help\n"
               "\n"
               "Exit status: 0 done, 1 other failure, 2 usage error, 3 refused by the agent\n"
               "(validation, no such job), 4 refused or unanswered by the farm, 5 agent offline\n"
               "(status too), 6 no agent running, 7 a waited-for job was cancelled.\n";
    if (command == "status")
        return "Usage: vantorell status [--json]\n\n"
               "Shows whether the agent is connected to the farm, the account it uses and the\n"
               "upload in progress with its bytes sent and total. Exit status 5 while offline.\n";
    if (command == "jobs")
        return "Usage: vantorell jobs [--json]\n\n"
               "Lists the farm's jobs of this account (as the window's status tab shows them)\n"
               "and the jobs still registering or uploading from this machine. While the agent\n"
               "is offline only the local queue is shown, and the exit status is 5.\n";
    if (command == "submit")
        return "Usage: vantorell submit SCENE [--app NAME] [--frames LIST] [--output DIR]\n"
               "                        [--power N] [--output-name NAME] [--format EXT]\n"
               "                        [--email ADDRESS] [--wait] [--json]\n\n"
               "Submits the scene's job folder, checked as a plug-in's headless job is.\n"
               "  --app NAME        render app and version (\"Blender 4.2\") or a family\n"
               "                    (\"Blender\": its newest version); default: from the scene\n"
               "  --frames LIST     frames such as 1-100,120 or 1-99x2; default: the scene's\n"
               "  --output DIR      where the frames are delivered; default: the last one used\n"
               "  --power N         power level; default: the last one used\n"
               "  --output-name, --format, --email   as on the submit tab; defaults: last used\n"
               "  --wait            show the upload, then the render, until every frame is\n"
               "                    delivered (a progress bar on a terminal, lines otherwise)\n"
               "Prints the new job names. Exit status 3 with the reason when the job is refused.\n";
    // The two commands share one text and differ only in the sentence on their effect.
    if (command == "hold" || command == "unhold")
        return "Usage: vantorell " + command + " JOB...\n\n" +
               (command == "hold" ? "Halts further processing of the jobs; frames in progress still finish.\n"
                                  : "Resumes the jobs' usual processing.\n") +
               "Exit status 3 names jobs that do not exist; 4 names the jobs the farm did not\n"
               "change (or says it did not answer).\n";
    if (command == "cancel")
        return "Usage: vantorell cancel JOB...\n\n"
               "Cancels the jobs on the farm; CPU time used up to then is charged. Broken plug-in\n"
               "jobs (named pluginN) are removed from the local queue.\n";
    if (command == "power")
        return "Usage: vantorell power N JOB...\n\nChanges the jobs' power to N.\n";
    if (command == "logs")
        return "Usage: vantorell logs JOB [--json]\n\nPrints the execution logs of the job's oldest running frames.\n";
    if (command == "watch")
        return "Usage: vantorell watch [--json] [--initial]\n\n"
               "Follows upload progress and job-state changes until interrupted. With --json,\n"
               "prints the agent's event objects one per line; --initial first prints a job\n"
               "event for every job the agent knows, so nothing between a listing and the\n"
               "first change is missed.\n";
    return "";
}

// A code not listed, the empty one included, becomes Failure, so an error never ends as exit
// status 0.
Exit exitForErrorCode(const std::string &code) {
    if (code == "validation" || code == "bad_request" || code == "not_found") return Invalid;
    if (code == "farm_refused" || code == "farm_no_answer") return FarmRefused;
    if (code == "offline") return Offline;
    return Failure;
}

std::string humanBytes(long long bytes) {
    static const char *units[] = {"KB", "MB", "GB", "TB"};
    // Returning here for small counts also guarantees that the loop below runs at least once;
    // without a pass, u would still be -1 as an index into units.
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double v = double(bytes);
    int u = -1;
    // Each pass divides by 1024 and moves one unit up: 1536 becomes 1.5 with u at 0, "1.5 KB". It
    // stops at TB, so larger amounts show as thousands of TB.
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", v, units[u]);
    return buffer;
}

std::string progressBar(long long done, long long total, int width) {
    // An empty total counts as complete, which avoids a division by zero. The clamp keeps the
    // filled part within 0 and `width`, as a negative count of dots would turn into a huge size.
    const double fraction = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 1.0;
    // Both the bar and the percentage round down: 999 of 1000 in 20 columns shows 19 marks and
    // 99%, not a finished bar.
    const int filled = int(fraction * width);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", int(fraction * 100));
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "] " + percent + "  " +
           humanBytes(done) + " of " + humanBytes(total);
}

std::string printable(const std::string &text, bool multiline) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes of 0x80 and above would be negative and count as control
        // characters, turning all non-ASCII UTF-8 text into "?".
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            // Escapes would retitle, clear or move the user's terminal.
            out += multiline && (c == '\n' || c == '\t') ? char(c) : '?';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += '?';  // U+0080..U+009F: the eight-bit forms of the same controls
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

// A state unknown here counts as unfinished, so a caller that loops until this is true keeps
// going.
bool isFinished(const std::string &state) {
    return state == "downloaded" || isFailed(state);
}

bool isFailed(const std::string &state) {
    return state == "cancelled" || state == "auto-cancelled" || state == "unsubmittable";
}

// Parts that are missing are left out, not shown as "-": a job a1 with 100 of 100 frames and no
// progress text gives "a1  downloaded  100/100 frames delivered".
std::string jobLine(const json &job) {
    std::string line = text(job, "name") + "  " + text(job, "state");
    const std::string progress = text(job, "progress");
    if (!progress.empty()) line += "  " + progress;
    const auto frames = job.find("frames");
    if (frames != job.end() && frames->is_number())
        line += "  " + std::to_string(job.value("delivered", 0LL)) + "/" + std::to_string(frames->get<long long>()) +
                " frames delivered";
    if (job.value("held", false)) line += "  (held)";
    return line;
}

// The status must be a JSON object. value() supplies its default for a missing key only, and
// throws when a key holds a type that does not convert.
std::string statusTable(const json &s) {
    std::ostringstream out;
    out << "Agent:    running, " << (s.value("online", false) ? "online" : "offline") << "\n";
    out << "Farm:     " << (text(s, "farm").empty() ? "-" : text(s, "farm")) << "\n";
    out << "Account:  " << (text(s, "account").empty() ? "-" : text(s, "account")) << "\n";
    out << "Queued:   " << s.value("queued", 0) << " job(s) registering or uploading\n";
    const json uploads = s.value("uploads", json::array());
    // An empty list prints this line and the loop below then adds nothing; otherwise there is one
    // line per upload.
    if (uploads.empty()) out << "Upload:   none\n";
    for (const auto &u : uploads)
        out << "Upload:   " << text(u, "job") << "  " << progressBar(u.value("done", 0LL), u.value("total", 0LL), 20)
            << "\n";
    return out.str();
}

std::string jobsTable(const json &reply) {
    std::vector<std::vector<std::string>> rows;
    auto add = [&](const json &j) {
        std::string frames = "-";
        if (j.contains("frames") && j["frames"].is_number())
            frames = std::to_string(j.value("delivered", 0LL)) + "/" + std::to_string(j["frames"].get<long long>());
        std::string state = text(j, "state");
        if (j.value("held", false)) state += " (held)";
        // The cells stand in the order of the headings passed to table() below; a new column has
        // to be added here, to the headings and to the alignment list.
        rows.push_back({text(j, "name"), state, text(j, "progress").empty() ? "-" : text(j, "progress"), frames,
                        number(j, "power", 0), number(j, "cost", 2), text(j, "app"), baseName(text(j, "scene"))});
    };
    // The farm knows more of a job than the local queue: its row wins.
    std::map<std::string, bool> seen;
    for (const auto &j : reply.value("jobs", json::array())) {
        seen[text(j, "name")] = true;
        add(j);
    }
    // With a1 from the farm and a1 and b2 in the local queue, the table shows the farm's a1, then
    // b2.
    for (const auto &j : reply.value("local", json::array()))
        if (!seen.count(text(j, "name"))) add(j);
    if (rows.empty()) return "No jobs.\n";
    return table({"JOB", "STATE", "PROGRESS", "FRAMES", "POWER", "COST", "APP", "SCENE"}, rows,
                 {false, false, true, true, true, true, false, false});
}

std::string logsText(const json &reply) {
    std::ostringstream out;
    const json logs = reply.value("logs", json::array());
    if (logs.empty()) return "No logs for " + text(reply, "job") + " yet.\n";
    for (const auto &l : logs) {
        // With a title the heading reads "=== Title (frames 1-10) ===", without one "=== Frames
        // 1-10 ===".
        const std::string title = text(l, "title");
        out << "=== " << (title.empty() ? "Frames " + text(l, "frames") : title + " (frames " + text(l, "frames") + ")")
            << " ===\n";
        const auto output = l.find("output");
        // Calls printable() directly, because text() would replace the log's line feeds by "?".
        std::string body = output != l.end() && output->is_string() ? printable(output->get<std::string>(), true) : "";
        // Makes the next heading start on a line of its own, even when a log stops in mid-line.
        if (!body.empty() && body.back() != '\n') body += "\n";
        out << body;
    }
    return out.str();
}

}  // namespace vantorell::cli
