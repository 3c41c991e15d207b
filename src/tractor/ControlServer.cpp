/*
 * Serves a line-based JSON protocol on a local socket, through which programs of the same user can
 * ask for the agent's state, submit and change jobs, and watch progress. Bytes are cut into lines,
 * checked and handed to one method per command; answers leave through a common send step. Farm
 * calls run on request threads and come back to the main thread through a shared relay, which
 * finds the connection again by its number because it may have gone meanwhile. Subscribers get
 * events made by comparing the current jobs with the list remembered from the last comparison.
 */
#include "tractor/ControlServer.h"

#include "common/Vantorell.h"
#include "core/Globals.h"
#include "core/IniSettings.h"
#include "core/WorkQueue.h"
#include "jobs/CommandLineSubmission.h"
#include "jobs/Job.h"
#include "jobs/JobQueue.h"
#include "tractor/Tractor.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <set>

namespace vantorell {

using ojson = nlohmann::ordered_json;
namespace code = control::code;

// State of one connection, owned by the clients_ map. The buffer holds bytes not yet handled as a
// line. Once closing is set, further input is read and thrown away and broadcasts pass the
// connection by. Submissions still under way are destroyed with it.
struct ControlServer::Client {
    QLocalSocket *socket = nullptr;
    QByteArray buffer;
    bool subscribed = false;
    bool closing = false;
    int inFlight = 0;
    int nextSubmission = 0;
    std::map<int, std::unique_ptr<CommandLineSubmission>> submissions;
};

// The way back from request threads. The answers run on the main thread,
// where the server lives; it unhooks itself before it goes, so a late answer
// finds nobody instead of a dead object.
struct ControlServer::Relay {
    // Set by the server's constructor and nulled by its destructor. Requests under way hold the
    // relay by shared pointer, so it outlives the server when they do.
    ControlServer *server = nullptr;  // main thread only

    void post(std::function<void()> function) { postToMainThread(std::move(function)); }
};

namespace {


// Absent, null, and anything that is neither a flag nor a number (a text, a list) count as false;
// a number counts as true unless it is 0.
bool truthy(const std::optional<attr_utils::Json> &value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return false;
}

// Keeps the key in the message with a JSON null, so a reader can tell an unknown number from 0.
template <typename T>
ojson orNull(const std::optional<T> &value) {
    return value ? ojson(*value) : ojson(nullptr);
}

// The members that make a job's change worth telling a watcher.
bool sameProgress(const ojson &a, const ojson &b) {
    // Members outside this list, such as cost or estimate, can change without an event. The null
    // default matters because entries for broken plug-in jobs lack most of these keys: missing on
    // both sides compares equal.
    for (const char *key : {"state", "progress", "delivered", "held", "power"})
        if (a.value(key, ojson()) != b.value(key, ojson())) return false;
    return true;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Flattens a job into the form used in answers and events alike. Missing texts become "", most
// missing numbers become null, a missing delivered count becomes 0 and a missing processor "CPU".
// Comparisons between two watch rounds rely on both summaries being built here.
ojson job_summary(const Job &job, const std::string &bareGuid) {
    ojson j = ojson::object();
    j["name"] = job.jobname().value_or("");
    j["state"] = job.clientstate().value_or("");
    j["progress"] = job.progress().value_or("");
    j["frames"] = orNull(job.framecount());
    j["delivered"] = job.output().value_or(0);
    j["held"] = truthy(job.hold());
    j["power"] = orNull(job.power());
    j["cost"] = orNull(job.cost());
    j["estimate"] = orNull(job.estimate());
    j["app"] = job.renderapp().value_or("");
    j["scene"] = job.scenefile().value_or("");
    j["subscene"] = job.subscene().value_or("");
    j["output_folder"] = job.outputfolder().value_or("");
    j["started"] = orNull(job.starttime());
    j["processor"] = job.processor().value_or("CPU");
    // Without the first test, an agent that has no account yet could claim jobs whose own account
    // is empty.
    j["mine"] = !bareGuid.empty() && job.bareAgentGuid() == bareGuid;
    return j;
}

ControlServer::ControlServer(Tractor &tractor, platform::Platform &platform, ControlServerOptions options,
                             QObject *parent)
    : QObject(parent), tractor_(tractor), platform_(platform), options_(std::move(options)),
      relay_(std::make_shared<Relay>()) {
    relay_->server = this;
    // A path given in the options wins; otherwise it is derived from the user's runtime folder and
    // user id.
    path_ = options_.socketPath.empty() ? control::socketPath(platform_.env("XDG_RUNTIME_DIR"), platform_.userId())
                                        : options_.socketPath;
    // The interval is given in seconds, the timer takes milliseconds: 2.5 becomes 2500. The timer
    // is only set up here; the first subscriber starts it.
    watchTimer_.setInterval(int(options_.watchInterval * 1000));
    connect(&watchTimer_, &QTimer::timeout, this, [this] { underGuard([this] { watchTick(); }); });
    connect(&tractor_, &Tractor::on_upload_progress, this,
            [this](const QString &job, qint64 done, qint64 total, bool open) {
                underGuard([&] { onUploadProgress(job, done, total, open); });
            });
    // Job lists fetched for other parts of the agent serve the subscribers too, so a change can be
    // announced before the next watch round. An absent list is passed over, since comparing it as
    // an empty one would report the known jobs as removed.
    connect(&tractor_, &Tractor::on_retrieved_current_jobs, this,
            [this](const JobsAnswer &jobs, const LoadAnswer &, const LoadAnswer &) {
                underGuard([&] {
                    if (jobs && anySubscriber()) compareJobs(*jobs, true);
                });
            });
}

// The relay is cut first: answers already posted to the main thread but not yet run then find a
// null server and return.
ControlServer::~ControlServer() {
    relay_->server = nullptr;
    close();
}

// Returns true when already listening, so a repeated call changes nothing. On failure the reason
// is logged, server_ stays null and a later call may try again.
bool ControlServer::listen() {
    if (server_) return true;
    const std::string folder = platform_.dirName(path_);
    if (!platform_.makePrivateFolder(folder)) {
        logf("Control channel not started: \"{}\" is not a private folder of this user", folder);
        return false;
    }
    {
        // Another agent of this user (another data folder) may already serve
        // here; its socket is not ours to take.
        QLocalSocket probe;
        // This must come before the socket file is removed below: removing it first would cut a
        // running agent off from new callers. An agent that does not accept within 200 ms counts
        // as absent.
        probe.connectToServer(QString::fromStdString(path_));
        if (probe.waitForConnected(200)) {
            logf("Control channel not started: another agent answers at \"{}\"", path_);
            return false;
        }
    }
    // A socket file left by an agent that ended without closing would make listen fail with the
    // address in use.
    QLocalServer::removeServer(QString::fromStdString(path_));
    server_ = new QLocalServer(this);
    // Qt applies the access option when the socket is created, so it has to be set before listen.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(path_))) {
        logf("Control channel not started at \"{}\": {}", path_, server_->errorString().toStdString());
        delete server_;
        server_ = nullptr;
        return false;
    }
    // 0600 is read and write for the owner and nothing for others. The user id of each peer is
    // checked again when it connects.
    platform_.setFileMode(path_, 0600);
    connect(server_, &QLocalServer::newConnection, this, [this] { underGuard([this] { onNewConnection(); }); });
    logf("Control channel listening at \"{}\"", path_);
    return true;
}

// Clients go before the server: their sockets are children of the QLocalServer, so deleting it
// first would leave the clients with dangling pointers. Also called by the destructor, and does
// nothing more when the server is already closed.
void ControlServer::close() {
    watchTimer_.stop();
    while (!clients_.empty()) dropClient(clients_.begin()->first);
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
        QLocalServer::removeServer(QString::fromStdString(path_));
    }
}

// ---- connections ------------------------------------------------------------

void ControlServer::onNewConnection() {
    // One signal may stand for several waiting connections, so all pending ones are taken. server_
    // is looked at again in each round because handling a client may have closed it.
    while (QLocalSocket *socket = server_ ? server_->nextPendingConnection() : nullptr) {
        // Numbers only count up and are not handed out again, so a late answer to a departed
        // client cannot reach a newer one.
        const quint64 id = nextId_++;
        auto client = std::make_unique<Client>();
        client->socket = socket;
        // Registered before the user check, because the refusal below is sent by number and needs
        // the entry to exist.
        clients_[id] = std::move(client);
        connect(socket, &QLocalSocket::disconnected, this, [this, id] { dropClient(id); });
        const std::optional<unsigned> peer = platform_.peerUserId(int(socket->socketDescriptor()));
        // A peer whose user id cannot be determined is refused like a foreign one.
        if (!peer || *peer != platform_.userId()) {
            logf("Refused a control connection from user {}", peer ? std::to_string(*peer) : std::string("unknown"));
            fail(id, nullptr, code::Forbidden, "This agent serves only the user who runs it.");
            clients_[id]->closing = true;
            // Closes after pending data is written, so the refusal still reaches the caller; an
            // abort would discard it.
            socket->disconnectFromServer();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, id] { underGuard([&] { onReadyRead(id); }); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are read here by hand.
        if (socket->bytesAvailable() > 0) onReadyRead(id);
    }
}

// Forgets a connection at once, discarding unsent data. An unknown number is ignored, so a second
// call for the same client does nothing. Callers must not use a reference to the client
// afterwards.
void ControlServer::dropClient(quint64 id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // The entry leaves the map before the socket is touched, so anything triggered from here on
    // finds the client already gone.
    std::unique_ptr<Client> client = std::move(it->second);
    clients_.erase(it);
    // Unhooked before the abort, which would otherwise emit disconnected and call back into this
    // method. Deletion is deferred because this may be running inside one of the socket's own
    // signals.
    client->socket->disconnect(this);
    client->socket->abort();
    client->socket->deleteLater();
    if (!anySubscriber()) watchTimer_.stop();
}

// Takes complete lines out of the buffer until none is left; a partial line waits for the next
// signal. The client is looked up anew in every round, since handling a line can drop it.
void ControlServer::onReadyRead(quint64 id) {
    for (;;) {
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        Client &c = *it->second;
        if (c.closing) {
            c.socket->readAll();
            return;
        }
        c.buffer += c.socket->readAll();
        const int newline = c.buffer.indexOf('\n');
        // The limit applies in both cases: to an unfinished line that has already grown too long,
        // which bounds the memory a caller can take up, and to a finished one. A line of exactly
        // the limit passes.
        if (newline < 0 ? size_t(c.buffer.size()) > control::MaxRequestBytes
                        : size_t(newline) > control::MaxRequestBytes) {
            // Nothing after an overlong line can be trusted to start a request.
            fail(id, nullptr, code::TooLong,
                 fmt::format("A request may be at most {} bytes long.", control::MaxRequestBytes));
            c.closing = true;
            c.buffer.clear();
            c.socket->disconnectFromServer();
            return;
        }
        if (newline < 0) return;
        std::string line = c.buffer.left(newline).toStdString();
        // Removed before the line is handled, so requests sent in one go are taken one after
        // another and none twice.
        c.buffer.remove(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines get no answer at all, so a caller must not count on one.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        handleLine(id, line);
    }
}

// The single way out for answers and events. A client that has gone is ignored silently. The call
// may itself drop the client, so code that goes on afterwards has to look it up again.
void ControlServer::send(quint64 id, const ojson &message) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    QLocalSocket *socket = it->second->socket;
    // Checked before writing, so one message may exceed the limit; the next one then finds the
    // backlog. This keeps a subscriber that stopped reading from piling up events in memory.
    if (socket->bytesToWrite() > options_.maxUnsentBytes) {
        logf("Dropped a control connection that stopped reading");
        dropClient(id);
        return;
    }
    // Bytes that are not UTF-8, as a file name may hold, are replaced, where the default setting
    // would throw. Line breaks inside texts are escaped by the dump, so the added "\n" is the only
    // one and marks the end of the message.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    socket->write(text.data(), qint64(text.size()));
}

// Puts the members of the body beside "v", "id" and "ok", not under a key of their own. The
// caller's id is echoed as it came, which lets it match answers that arrive out of order.
void ControlServer::reply(quint64 id, const nlohmann::json &requestId, ojson body) {
    ojson message = {{"v", control::ProtocolVersion}, {"id", requestId}, {"ok", true}};
    for (auto &item : body.items()) message[item.key()] = std::move(item.value());
    send(id, message);
}

// The error itself sits under "error"; extra members go beside it, for instance "field" for a
// refused option or "local" for the jobs still known offline. The id is null when the request
// could not be read far enough to find one.
void ControlServer::fail(quint64 id, const nlohmann::json &requestId, const char *errorCode,
                         const std::string &message, ojson extra) {
    ojson answer = {{"v", control::ProtocolVersion},
                    {"id", requestId},
                    {"ok", false},
                    {"error", {{"code", errorCode}, {"message", message}}}};
    for (auto &item : extra.items()) answer[item.key()] = std::move(item.value());
    send(id, answer);
}

// ---- requests ---------------------------------------------------------------------

namespace {

// The "jobs" member: one or more job names.
std::optional<std::vector<std::string>> jobNames(const nlohmann::json &request) {
    // A missing, empty or overlong list (more than 10000 names) or a single bad entry refuses the
    // request as a whole, so no command runs on part of a list. Names given twice are kept.
    const auto it = request.find("jobs");
    if (it == request.end() || !it->is_array() || it->empty() || it->size() > 10000) return std::nullopt;
    std::vector<std::string> names;
    for (const auto &n : *it) {
        if (!n.is_string() || n.get<std::string>().empty()) return std::nullopt;
        names.push_back(n.get<std::string>());
    }
    return names;
}

}  // namespace

void ControlServer::handleLine(quint64 id, const std::string &line) {
    // With exceptions turned off, unreadable text yields a discarded value, tested below together
    // with valid JSON that is not an object.
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        fail(id, nullptr, code::BadRequest, "A request is one JSON object on one line.");
        return;
    }
    // Looked for before it is read, because indexing a const JSON object with a missing key is
    // undefined behaviour.
    const nlohmann::json rid = request.contains("id") ? request["id"] : nlohmann::json(nullptr);
    const auto v = request.find("v");
    // The version is checked before the command, so a caller of another version learns that first.
    // A number written as text or with a decimal point is refused too.
    if (v == request.end() || !v->is_number_integer() || v->get<long long>() != control::ProtocolVersion) {
        fail(id, rid, code::BadVersion, fmt::format("This agent speaks version {} (\"v\": {}).",
                                                    control::ProtocolVersion, control::ProtocolVersion));
        return;
    }
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
        fail(id, rid, code::BadRequest, "The request names no \"cmd\".");
        return;
    }
    // Catches what the command throws before it returns. Work handed to a request thread reports
    // its result later and does not pass through here.
    try {
        handleRequest(id, rid, cmd->get<std::string>(), request);
    } catch (const std::exception &e) {
        logException(std::current_exception());
        fail(id, rid, code::BadRequest, e.what());
    }
}

// Checks the members a command needs and whether the farm is connected, then calls its method.
// "status" and "subscribe" work without a farm; "jobs", "submit" and "cancel" test the connection
// themselves.
void ControlServer::handleRequest(quint64 id, const nlohmann::json &rid, const std::string &cmd,
                                  const nlohmann::json &request) {
    if (cmd == "status") return status(id, rid);
    if (cmd == "jobs") return jobs(id, rid);
    if (cmd == "subscribe") return subscribe(id, rid);
    if (cmd == "submit") return submit(id, rid, request);
    if (cmd == "hold" || cmd == "unhold" || cmd == "cancel" || cmd == "power") {
        const auto names = jobNames(request);
        if (!names) return fail(id, rid, code::BadRequest, "\"jobs\" must list one or more job names.");
        // Comes before the connection test because broken plug-in jobs live in the local queue and
        // can be removed offline.
        if (cmd == "cancel") return cancel(id, rid, *names);
        if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");
        if (cmd == "power") {
            const auto p = request.find("power");
            // Written as "not above 0", which turns away 0 and negative numbers in one test.
            if (p == request.end() || !p->is_number() || !(p->get<double>() > 0))
                return fail(id, rid, code::BadRequest, "\"power\" must be a number above 0.");
            return power(id, rid, *names, p->get<double>());
        }
        return holdOrUnhold(id, rid, *names, cmd == "hold");
    }
    if (cmd == "logs") {
        const auto job = request.find("job");
        if (job == request.end() || !job->is_string() || job->get<std::string>().empty())
            return fail(id, rid, code::BadRequest, "\"job\" must name a job.");
        if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");
        return logs(id, rid, job->get<std::string>());
    }
    fail(id, rid, code::UnknownCommand, "Unknown command \"" + cmd + "\".");
}

// Runs work on a request thread and done on the main thread with its result. work must not touch
// the server or its clients. done runs only while both the server and the client still exist, so
// it may look the client up without a check of its own.
template <typename R>
void ControlServer::offThread(quint64 id, std::function<R()> work, std::function<void(R)> done) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    ++it->second->inFlight;
    // The thread gets the relay, not the server, because the server may be destroyed while the
    // farm call is still running.
    std::shared_ptr<Relay> relay = relay_;
    tractor_._threaded_request([relay, id, work = std::move(work), done = std::move(done)] {
        // A failure here still answers: the caller waits for one line.
        std::shared_ptr<R> result;
        std::string failure;
        try {
            result = std::make_shared<R>(work());
        } catch (const std::exception &e) {
            failure = e.what();
        }
        relay->post([relay, id, result, failure, done] {
            ControlServer *self = relay->server;
            if (!self) return;
            // The caller may have hung up during the farm call; its result is then thrown away.
            auto c = self->clients_.find(id);
            if (c == self->clients_.end()) return;
            // Lowered before done runs, so an exception in there leaves the count right.
            --c->second->inFlight;
            underGuard([&] {
                if (result)
                    done(*result);
                else
                    throw VantorellError("farm request failed: " + failure);
            });
        });
    });
}

// No farm name means no connection. The value can change at any moment, so a call made after this
// test can still go unanswered.
bool ControlServer::online() const { return !tractor_.connected_farm().empty(); }

bool ControlServer::anySubscriber() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto &c) { return c.second->subscribed; });
}

// Jobs the agent holds itself, in the same form as farm jobs, followed by plug-in jobs that could
// not be submitted. The list is empty before the queue is opened. A failure while reading is
// logged and what was gathered until then is returned.
ojson ControlServer::localJobs() const {
    ojson list = ojson::array();
    const std::shared_ptr<JobQueue> queue = Globals().jobQueue;
    if (!queue) return list;
    const std::string guid = Globals().bareAgentGuid().value_or("");
    try {
        for (const auto &row : queue->jobs(true, true)) list.push_back(job_summary(Job::from_map(row.generic_job), guid));
        for (const auto &broken : queue->broken_headless_plugin_jobs()) {
            // Built by hand with fewer members than job_summary gives, plus "error"; readers of
            // the list have to allow for missing keys.
            ojson j = ojson::object();
            j["name"] = broken.name;
            j["state"] = "unsubmittable";
            j["error"] = broken.error;
            j["app"] = broken.original_plugin_job.renderapp;
            j["scene"] = broken.original_plugin_job.scenefile;
            j["started"] = broken.time;
            list.push_back(j);
        }
    } catch (const std::exception &) {
        logException(std::current_exception());
    }
    return list;
}

// Answers at once from what the agent already knows, without asking the farm, so it also works
// offline. "queued" counts the whole local list, broken plug-in jobs included.
void ControlServer::status(quint64 id, const nlohmann::json &rid) {
    ojson uploads = ojson::array();
    if (const auto u = tractor_.current_upload())
        uploads.push_back({{"job", u->job}, {"done", u->done}, {"total", u->total}});
    const std::string farm = tractor_.connected_farm();
    reply(id, rid,
          {{"online", !farm.empty()},
           {"farm", farm.empty() ? ojson(nullptr) : ojson(farm)},
           {"account", Globals().bareAgentGuid().value_or("")},
           {"uploads", uploads},
           {"queued", localJobs().size()},
           {"pid", QCoreApplication::applicationPid()}});
}

// Asks the farm for its current list. When there is no connection or no answer in time, the error
// still carries the local jobs under "local".
void ControlServer::jobs(quint64 id, const nlohmann::json &rid) {
    if (!online())
        return fail(id, rid, code::Offline, "The agent is not connected to the farm; only its local queue is known.",
                    {{"local", localJobs()}});
    // A plain pointer is captured so that the work on the request thread does not reach through
    // this.
    Tractor *t = &tractor_;
    offThread<std::optional<JobListResult>>(
        id, [t] { return t->get_current_jobs(); },
        [this, id, rid](std::optional<JobListResult> result) {
            if (!result)
                return fail(id, rid, code::NoAnswer, "The farm did not send its job list in time.",
                            {{"local", localJobs()}});
            const std::string guid = Globals().bareAgentGuid().value_or("");
            ojson list = ojson::array();
            for (const Job &job : result->jobs) list.push_back(job_summary(job, guid));
            reply(id, rid,
                  {{"jobs", list},
                   {"local", localJobs()},
                   {"farm_load", {{"cpu", result->cpu.load}, {"gpu", result->gpu.load}}}});
        });
}

// Checks the options, picks the application, preregisters with the farm on a request thread,
// starts the submission and then polls until its folder analysis is done. The caller gets one
// answer at the end or at the first refusal. Options are checked before the connection, so bad
// input is reported even offline.
void ControlServer::submit(quint64 id, const nlohmann::json &rid, const nlohmann::json &request) {
    CommandLineJob job;
    // Absent and null both leave the default in place and count as fine; any other kind that is
    // not text returns false and refuses the request.
    auto text = [&](const char *key, std::string &into) {
        const auto it = request.find(key);
        if (it == request.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!text("scene", job.scene) || !text("app", job.app) || !text("frames", job.frames) ||
        !text("output", job.outputFolder) || !text("output_name", job.outputName) ||
        !text("output_format", job.outputFormat) || !text("email", job.email))
        return fail(id, rid, code::BadRequest, "Every submit option is text, except \"power\".");
    // The agent does not run in the caller's working folder, so a relative path would point
    // somewhere else.
    if (job.scene.empty() || job.scene[0] != '/')
        return fail(id, rid, code::BadRequest, "\"scene\" must be an absolute path.");
    if (!job.outputFolder.empty() && job.outputFolder[0] != '/')
        return fail(id, rid, code::BadRequest, "\"output\" must be an absolute path.");
    if (const auto p = request.find("power"); p != request.end() && !p->is_null()) {
        if (!p->is_number() || !(p->get<double>() > 0))
            return fail(id, rid, code::BadRequest, "\"power\" must be a number above 0.");
        job.power = p->get<double>();
    }
    if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");

    auto app = choose_render_app(job.scene, job.app, iniSettings().last_render_app());
    if (auto *refusal = std::get_if<SubmitRefusal>(&app))
        return fail(id, rid, code::Validation, refusal->message, {{"field", refusal->field}});
    job.app = std::get<std::string>(app);
    logf("Submitting \"{}\" as {} from the command line", job.scene, job.app);

    Client &client = *clients_.at(id);
    // One connection may have several submissions under way; this number tells them apart when the
    // farm's answers and the polls come back.
    const int sid = client.nextSubmission++;
    client.submissions[sid] = std::make_unique<CommandLineSubmission>(job);
    Tractor *t = &tractor_;
    offThread<std::optional<JobPreregistration>>(
        id, [t] { return t->preregister_job(); },
        [this, id, rid, sid](std::optional<JobPreregistration> answer) {
            auto &subs = clients_.at(id)->submissions;
            if (!subs.count(sid)) return;
            if (!answer) {
                subs.erase(sid);
                return fail(id, rid, code::NoAnswer, "The farm did not answer the job's preregistration in time.");
            }
            // A refusal about the account is reported as the farm's refusal, one about any other
            // field as a validation error. Either way the submission is erased before the answer
            // goes out.
            if (auto refusal = subs[sid]->start(answer)) {
                subs.erase(sid);
                return fail(id, rid, refusal->field == "account" ? code::Refused : code::Validation,
                            refusal->message, {{"field", refusal->field}});
            }
            // The folder walk runs on its own threads; look back until it is done.
            pollSubmission(id, rid, sid);
        });
}

// Looks whether the folder analysis has finished and, if not, comes back in 50 ms, which keeps the
// main thread free meanwhile. When the client has gone, its submissions went with it and the
// polling ends here without an answer.
void ControlServer::pollSubmission(quint64 id, const nlohmann::json &rid, int sid) {
    auto c = clients_.find(id);
    if (c == clients_.end() || !c->second->submissions.count(sid)) return;  // the client went
    auto &subs = c->second->submissions;
    if (!subs[sid]->analysis_done()) {
        // Carries numbers, not pointers, since the client may go before the timer fires. With this
        // as context object, Qt drops the call when the server is destroyed.
        QTimer::singleShot(50, this, [this, id, rid, sid] { underGuard([&] { pollSubmission(id, rid, sid); }); });
        return;
    }
    // The outcome is moved out first, because erasing the entry destroys the submission that made
    // it.
    auto outcome = subs[sid]->finish();
    subs.erase(sid);
    if (auto *refusal = std::get_if<SubmitRefusal>(&outcome))
        return fail(id, rid, code::Validation, refusal->message, {{"field", refusal->field}});
    const auto &names = std::get<std::set<std::string>>(outcome);
    // The names come from a set, so they are sorted and without duplicates.
    reply(id, rid, {{"jobs", std::vector<std::string>(names.begin(), names.end())}});
}

// Handles both directions, as they differ only in the farm call and the wording. A partly failed
// request is answered as an error that lists both sides: for a, b and c with b failed, "done"
// holds a and c and "failed" holds b.
void ControlServer::holdOrUnhold(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names,
                                 bool hold) {
    const char *action = hold ? "hold" : "unhold";
    logf("Attempting to {} job(s): {} (command line)", action, joined(names));
    Tractor *t = &tractor_;
    offThread<std::optional<std::vector<std::string>>>(
        id, [t, names, hold] { return hold ? t->hold_jobs(names) : t->unhold_jobs(names); },
        [this, id, rid, names, action](std::optional<std::vector<std::string>> failed) {
            std::vector<std::string> done;
            for (const auto &n : names)
                if (!failed || std::find(failed->begin(), failed->end(), n) == failed->end()) done.push_back(n);
            if (!done.empty()) {
                logf("Succeeded {}ing job(s): {}", action, joined(done));
                // Told as soon as one job changed, even if others failed.
                Globals().on_any_os_sleep_related_job_change();
            }
            if (failed && !failed->empty()) {
                logf("Failed to {} job(s): {}", action, joined(*failed));
                return fail(id, rid, code::Refused, fmt::format("The farm did not {} {}.", action, joined(*failed)),
                            {{"done", done}, {"failed", *failed}});
            }
            reply(id, rid, {{"done", done}, {"failed", ojson::array()}});
        });
}

// Splits the names by where the jobs live: those beginning with "plugin" are removed from the
// local queue, the others go to the farm in one call. Local jobs come first, and a request naming
// only those needs no connection.
void ControlServer::cancel(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names) {
    logf("Attempting to cancel job(s): {} (command line)", joined(names));
    // Broken plug-in jobs live only in the local queue.
    std::vector<std::string> onFarm, broken, removed;
    for (const std::string &n : names) (n.rfind("plugin", 0) == 0 ? broken : onFarm).push_back(n);
    if (!broken.empty()) {
        // All local names are checked before the first is removed, so one unknown name leaves the
        // queue as it was.
        std::set<std::string> stored;
        if (Globals().jobQueue)
            for (const auto &b : Globals().jobQueue->broken_headless_plugin_jobs()) stored.insert(b.name);
        for (const std::string &n : broken)
            if (!stored.count(n)) return fail(id, rid, code::NotFound, "No job named " + n + ".");
        for (const std::string &n : broken) {
            Globals().jobQueue->remove_broken_headless_plugin_job(n);
            removed.push_back(n);
        }
    }
    if (onFarm.empty()) {
        logf("Succeeded cancelling job(s): {}", joined(names));
        return reply(id, rid, {{"done", names}});
    }
    if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");
    Tractor *t = &tractor_;
    offThread<bool>(
        id, [t, onFarm] { return t->cancel_jobs(onFarm); },
        [this, id, rid, names, onFarm, removed](bool ok) {
            // The farm gives one verdict for its whole share of the list, so on failure all of
            // that share is reported as failed, while local jobs already removed are listed as
            // done.
            if (!ok) {
                logf("Failed to cancel job(s): {}", joined(onFarm));
                return fail(id, rid, code::Refused, "The farm did not cancel " + joined(onFarm) + ".",
                            {{"done", removed}, {"failed", onFarm}});
            }
            logf("Succeeded cancelling job(s): {}", joined(names));
            Globals().on_any_os_sleep_related_job_change();
            reply(id, rid, {{"done", names}});
        });
}

// The farm accepts or refuses the change for the list as a whole, so there is no partial result as
// with holding. The range of the power was checked before the call.
void ControlServer::power(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names, double p) {
    logf("Attempting to change job(s) {} to power {} (command line)", joined(names), p);
    Tractor *t = &tractor_;
    offThread<bool>(
        id, [t, names, p] { return t->change_jobs_power(names, p); },
        [this, id, rid, names, p](bool ok) {
            if (!ok) {
                logf("Failed to change job(s) {} to power {}", joined(names), p);
                return fail(id, rid, code::Refused, "The farm did not change the power of " + joined(names) + ".");
            }
            logf("Succeeded changing job(s) {} to power {}", joined(names), p);
            reply(id, rid, {{"done", names}, {"power", p}});
        });
}

void ControlServer::logs(quint64 id, const nlohmann::json &rid, const std::string &name) {
    Tractor *t = &tractor_;
    offThread<std::optional<std::vector<SliceLog>>>(
        id, [t, name] { return t->get_slice_logs(name); },
        [this, id, rid, name](std::optional<std::vector<SliceLog>> logs) {
            // No answer is an error, whereas an empty list is a valid answer and gives an empty
            // "logs".
            if (!logs) return fail(id, rid, code::NoAnswer, "The farm sent no logs for " + name + ".");
            ojson list = ojson::array();
            for (const SliceLog &s : *logs)
                list.push_back({{"frames", s.frames}, {"title", orNull(s.ui_tab_title)}, {"output", s.output}});
            reply(id, rid, {{"job", name}, {"logs", list}});
        });
}

// ---- watching ---------------------------------------------------------------------

void ControlServer::subscribe(quint64 id, const nlohmann::json &rid) {
    // Set before the tick at the end, which would otherwise find no subscriber and stop the timer
    // again.
    clients_.at(id)->subscribed = true;
    ojson uploads = ojson::array();
    if (const auto u = tractor_.current_upload())
        uploads.push_back({{"job", u->job}, {"done", u->done}, {"total", u->total}});
    // The jobs known from the last comparison, which may be none for the first subscriber; what
    // differs from them follows as events.
    ojson known = ojson::array();
    for (const auto &entry : lastJobs_) known.push_back(entry.second);
    reply(id, rid, {{"subscribed", true}, {"online", online()}, {"uploads", uploads}, {"jobs", known}});
    if (!watchTimer_.isActive()) {
        // Taken over only when watching starts anew, so the first tick does not announce a state
        // this reply has just given. While others are watching it stays untouched, as they still
        // have to hear of a change.
        lastOnline_ = online();
        watchTimer_.start();
    }
    // Runs at once so that a new subscriber need not wait a whole interval, and after the reply so
    // that no event of this tick precedes it.
    watchTick();
}

void ControlServer::broadcast(const ojson &event) {
    ojson message = {{"v", control::ProtocolVersion}};
    for (const auto &item : event.items()) message[item.key()] = item.value();
    // The numbers are collected first because send may drop a client, which erases it from the map
    // and would upset a loop running over it.
    std::vector<quint64> ids;
    for (const auto &c : clients_)
        if (c.second->subscribed && !c.second->closing) ids.push_back(c.first);
    for (quint64 id : ids) send(id, message);
}

// One round of watching: reports a change of the connection, then compares jobs. The job list
// arrives later from a request thread, so the comparison usually happens after this method has
// returned.
void ControlServer::watchTick() {
    if (!anySubscriber()) {
        watchTimer_.stop();
        return;
    }
    const bool isOnline = online();
    if (isOnline != lastOnline_) {
        lastOnline_ = isOnline;
        const std::string farm = tractor_.connected_farm();
        broadcast({{"event", "online"}, {"online", isOnline}, {"farm", farm.empty() ? ojson(nullptr) : ojson(farm)}});
    }
    if (!isOnline) {
        // Offline there is no farm list; false keeps the missing farm jobs from being announced as
        // removed, while changes in the local queue are still reported.
        compareJobs({}, false);
        return;
    }
    // Allows one list request at a time, so a farm slower than the interval does not gather a
    // growing number of waiting threads.
    if (watchListAsked_) return;
    watchListAsked_ = true;
    Tractor *t = &tractor_;
    std::shared_ptr<Relay> relay = relay_;
    tractor_._threaded_request([t, relay] {
        std::optional<JobListResult> result;
        try {
            result = t->get_current_jobs();
        } catch (const std::exception &) {
        }
        relay->post([relay, result = std::move(result)] {
            ControlServer *self = relay->server;
            if (!self) return;
            // Cleared before the comparison and also after a failed request, since otherwise one
            // failure would end all further rounds.
            self->watchListAsked_ = false;
            underGuard([&] {
                if (self->anySubscriber()) self->compareJobs(result ? result->jobs : std::vector<Job>{}, bool(result));
            });
        });
    });
}

// Announces what differs from lastJobs_ and then updates it. With a and b remembered and b
// (changed) and c present now, a known farm list gives "job" for b and c and "job_removed" for a;
// without one, a stays remembered and no removal is sent.
void ControlServer::compareJobs(const std::vector<Job> &farmJobs, bool farmListKnown) {
    const std::string guid = Globals().bareAgentGuid().value_or("");
    std::map<std::string, ojson> now;
    for (const auto &j : localJobs()) now[j.value("name", "")] = j;
    for (const Job &job : farmJobs) {
        ojson s = job_summary(job, guid);
        // Farm entries are written after the local ones, so for a name known to both the farm's
        // state wins.
        now[s.value("name", "")] = s;
    }
    for (const auto &entry : now) {
        const auto before = lastJobs_.find(entry.first);
        if (before == lastJobs_.end() || !sameProgress(before->second, entry.second))
            broadcast({{"event", "job"}, {"job", entry.second}});
    }
    if (farmListKnown) {
        // The old list must still be in place for this loop; it is replaced only afterwards.
        for (const auto &entry : lastJobs_)
            if (!now.count(entry.first)) broadcast({{"event", "job_removed"}, {"name", entry.first}});
        lastJobs_ = std::move(now);
    } else {
        // Offline: what the farm said last still stands; local changes are news.
        for (auto &entry : now) lastJobs_[entry.first] = entry.second;
    }
}

// Sent as the tractor reports it, without waiting for the watch timer. It is not remembered here;
// a new subscriber gets the running upload from the tractor itself.
void ControlServer::onUploadProgress(const QString &job, qint64 done, qint64 total, bool open) {
    if (!anySubscriber()) return;
    broadcast({{"event", "upload"}, {"job", job.toStdString()}, {"done", done}, {"total", total}, {"open", open}});
}

}  // namespace vantorell
