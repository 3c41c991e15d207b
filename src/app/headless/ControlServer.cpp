/*
 * Serves a line-based JSON protocol on a local socket, through which programs of the same user can
 * query and steer the running agent. Incoming bytes pass through a client's line reader to
 * handleLine and handleRequest, which answer at once or ask the farm through askFarm and answer in
 * its callback. Later callbacks carry the client's number instead of a pointer, because any send
 * may drop the client. Subscribers share one watch timer and one remembered job map, lastJobs_,
 * against which each new list is compared to produce events. Nothing is served until listen
 * succeeds, and close undoes it.
 */
#include "app/headless/ControlServer.h"

#include "common/ControlRequest.h"
#include "common/Vantorell.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/WorkQueue.h"
#include "jobs/CommandLineSubmission.h"
#include "jobs/Job.h"
#include "jobs/JobQueue.h"
#include "tractor/TractorInterface.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <set>

namespace vantorell {

using ojson = nlohmann::ordered_json;
namespace code = control::code;

// State of one connection, owned by clients_ under the connection's number. Destroying it in
// dropClient also destroys its unfinished submissions.
struct ControlServer::Client {
    // A child of the Qt server that accepted it; dropClient schedules its deletion, not this
    // struct.
    QLocalSocket *socket = nullptr;
    control::RequestLineReader reader;
    bool subscribed = false;
    // Set once the last answer has been queued: further input is discarded and broadcasts skip
    // this client, until the disconnected signal removes the entry.
    bool closing = false;
    // Farm requests sent by askFrom this client and still unanswered; tooBusy holds it against the
    // limits.
    int inFlight = 0;
    // Bytes queued for this client since the event loop last turned: the
    // client cannot have read them yet, so they do not count against it.
    qint64 queuedThisTurn = 0;
    // Numbers the submissions within this client, so several can run side by side and each
    // callback finds its own.
    int nextSubmission = 0;
    // Delayed callbacks must check that their number is still present before using a submission.
    std::map<int, std::unique_ptr<CommandLineSubmission>> submissions;
};

namespace {

// Missing, null and non-numeric values such as text count as false: 1 and 0.5 give true, while the
// string "1" gives false.
bool truthy(const std::optional<attr_utils::Json> &value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return false;
}

template <typename T>
ojson orNull(const std::optional<T> &value) {
    // Keeps the member in the message as JSON null, so a reader can tell an unknown value from
    // zero.
    return value ? ojson(*value) : ojson(nullptr);
}

// The members that make a job's change worth telling a watcher.
bool sameProgress(const ojson &a, const ojson &b) {
    // A member missing on either side compares as null, so entries without "progress" or "power"
    // can be compared too. A change in cost or estimate alone is not news.
    for (const char *key : {"state", "progress", "delivered", "held", "power"})
        if (a.value(key, ojson()) != b.value(key, ojson())) return false;
    return true;
}

std::string joined(const std::vector<std::string> &names) {
    // The names a and b give "a, b"; an empty list gives an empty string.
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Absent text becomes an empty string, while absent numbers mostly go out as null through orNull.
ojson job_summary(const Job &job, const std::string &bareGuid) {
    ojson j = ojson::object();
    j["name"] = job.jobname().value_or("");
    j["state"] = job.clientstate().value_or("");
    j["progress"] = job.progress().value_or("");
    j["frames"] = orNull(job.framecount());
    // An absent count is reported as 0 here, unlike "frames", which becomes null.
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
    // An agent without a guid owns no job; without the first test its empty guid would match a job
    // whose guid is empty as well.
    j["mine"] = !bareGuid.empty() && job.bareAgentGuid() == bareGuid;
    return j;
}

// Prepares the path, the timers and the signal connections but opens nothing; the timers start in
// listen and subscribe.
ControlServer::ControlServer(TractorInterface &tractor, platform::Platform &platform, SubmissionParts submission,
                             ControlServerOptions options, QObject *parent)
    : QObject(parent),
      tractor_(tractor),
      platform_(platform),
      submission_(std::move(submission)),
      options_(std::move(options)) {
    // A configured path wins; otherwise the path is derived from the runtime folder and the user's
    // id.
    path_ = options_.socketPath.empty() ? control::socketPath(platform_.env("XDG_RUNTIME_DIR"), platform_.userId())
                                        : options_.socketPath;
    // The option is in seconds and the timer takes milliseconds, so 2 becomes 2000.
    watchTimer_.setInterval(int(options_.watchInterval * 1000));
    connect(&watchTimer_, &QTimer::timeout, this, [this] { underGuard([this] { watchTick(); }); });
    guardTimer_.setInterval(int(options_.listenCheckInterval * 1000));
    connect(&guardTimer_, &QTimer::timeout, this, [this] { underGuard([this] { checkListening(); }); });
    connect(&tractor_, &TractorInterface::on_upload_progress, this,
            [this](const QString &job, qint64 done, qint64 total, bool open) {
                underGuard([&] { onUploadProgress(job, done, total, open); });
            });
    // Kept until onUploadProgress sees the upload close; a later report for the same job replaces
    // the earlier one.
    connect(&tractor_, &TractorInterface::on_upload_left_out, this,
            [this](const QString &job, const LeftOutFiles &files) { leftOut_[job.toStdString()] = files; });
    // A pushed list spares a request to the farm. It counts as complete, so jobs missing from it
    // are announced as removed.
    connect(&tractor_, &TractorInterface::on_pushed_job_list, this, [this](const JobListAnswer &list) {
        underGuard([&] {
            if (list && anySubscriber()) compareJobs(list->jobs, true);
        });
    });
}

ControlServer::~ControlServer() { close(); }

// Returns true at once when a server exists. Every failure leaves server_ null, so the call can be
// repeated, and leaves wanted_ as it was: a failed first start is not retried by the guard timer,
// a failed restart is. The checks come before removeServer because that call deletes what lies at
// the path.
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
        probe.connectToServer(QString::fromStdString(path_));
        // Blocks for up to 200 ms. A socket file left by a process that has ended accepts no
        // connection, so the code goes on and replaces it.
        if (probe.waitForConnected(200)) {
            logf("Control channel not started: another agent answers at \"{}\"", path_);
            return false;
        }
    }
    // isDir follows links, hence the extra test: a link to a folder is let through, since removing
    // it takes away only the link.
    const QFileInfo there(QString::fromStdString(path_));
    if (there.exists() && there.isDir() && !there.isSymLink()) {
        logf("Control channel not started: \"{}\" is a folder, where the agent's socket belongs", path_);
        return false;
    }
    // A socket file left behind would otherwise make listen fail because the address is in use.
    QLocalServer::removeServer(QString::fromStdString(path_));
    server_ = new QLocalServer(this);
    // Takes effect only if set before listen.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(path_))) {
        logf("Control channel not started at \"{}\": {}", path_, server_->errorString().toStdString());
        delete server_;
        server_ = nullptr;
        return false;
    }
    // The file exists only after listen has succeeded, so its mode cannot be set earlier.
    platform_.setFileMode(path_, 0600);
    connect(server_, &QLocalServer::newConnection, this, [this] { underGuard([this] { onNewConnection(); }); });
    logf("Control channel listening at \"{}\"", path_);
    // From here on checkListening revives the server until close clears the flag.
    wanted_ = true;
    // A failed accept (no file descriptors left) closes the server and its
    // socket without a signal: look now and then, and listen again.
    if (!guardTimer_.isActive()) guardTimer_.start();
    return true;
}

// Runs on guardTimer_. Failure shows in one of three ways: no server because an earlier restart
// failed, an error other than UnknownSocketError, which Qt reports when nothing went wrong, or a
// missing socket file. If listen fails again, server_ stays null, which counts as a failure at the
// next tick, so the attempts go on.
void ControlServer::checkListening() {
    if (!wanted_) return;
    // Qt keeps calling a server listening after a failed accept closed it;
    // its error and the vanished socket tell.
    const bool failed = !server_ || server_->serverError() != QAbstractSocket::UnknownSocketError ||
                        !QFileInfo::exists(QString::fromStdString(path_));
    if (!failed) return;
    if (server_) {
        // Qt words a full descriptor table as "Unknown error 24".
        const std::string why = server_->serverError() == QAbstractSocket::SocketResourceError
                                    ? std::string("no file descriptor was left to accept a connection")
                                    : server_->errorString().toStdString();
        logf("Control channel stopped listening: {}", why.empty() ? std::string("its socket is gone") : why);
        // Closed now: a server closed later would take the new socket with it.
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    if (listen()) log("Control channel listening again");
}

// May be called again once closed, as the destructor does. wanted_ is cleared first so that the
// guard cannot reopen the server. Clients go before the server, because their sockets are its
// children and dropClient still uses them.
void ControlServer::close() {
    wanted_ = false;
    guardTimer_.stop();
    watchTimer_.stop();
    while (!clients_.empty()) dropClient(clients_.begin()->first);
    // The path is cleared only if this object held a server; when listen gave way to another
    // agent, that agent's socket stays in place.
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
        QLocalServer::removeServer(QString::fromStdString(path_));
    }
}

// ---- connections ------------------------------------------------------------

void ControlServer::onNewConnection() {
    // Takes all pending connections, since one signal may stand for several.
    while (QLocalSocket *socket = server_ ? server_->nextPendingConnection() : nullptr) {
        // Numbers are not reused, so a late farm answer for a departed client cannot reach a newer
        // one.
        const quint64 id = nextId_++;
        auto client = std::make_unique<Client>();
        client->socket = socket;
        clients_[id] = std::move(client);
        // Connected before the checks below, so that connections turned away are cleaned up as
        // well.
        connect(socket, &QLocalSocket::disconnected, this, [this, id] { dropClient(id); });
        // The new client is already in the map: with a limit of 8, the ninth connection is turned
        // away.
        if (clients_.size() > size_t(options_.maxConnections)) {
            logf("Turned away a control connection: {} are open", options_.maxConnections);
            fail(id, nullptr, code::Busy, "The agent serves too many connections; try again shortly.");
            if (Client *c = find(id)) {
                // Must precede disconnectFromServer, which may emit disconnected at once when
                // nothing is left to write; dropClient then frees c. Otherwise Qt first writes out
                // the queued answer.
                c->closing = true;
                socket->disconnectFromServer();
            }
            continue;
        }
        // A peer whose user cannot be determined is refused just like another user.
        const std::optional<unsigned> peer = platform_.peerUserId(int(socket->socketDescriptor()));
        if (!peer || *peer != platform_.userId()) {
            logf("Refused a control connection from user {}", peer ? std::to_string(*peer) : std::string("unknown"));
            fail(id, nullptr, code::Forbidden, "This agent serves only the user who runs it.");
            // The answer may have dropped the client already.
            if (Client *c = find(id)) {
                c->closing = true;
                socket->disconnectFromServer();
            }
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, id] { underGuard([&] { onReadyRead(id); }); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are read now.
        if (socket->bytesAvailable() > 0) onReadyRead(id);
    }
}

// The pointer holds only until the client is dropped, which any send may do; look it up again
// after answering.
ControlServer::Client *ControlServer::find(quint64 id) {
    const auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

// The entry leaves the map before the socket is aborted, so a nested call for the same number
// finds nothing. The local unique_ptr keeps the client alive until the end of the function.
void ControlServer::dropClient(quint64 id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    std::unique_ptr<Client> client = std::move(it->second);
    clients_.erase(it);
    // Keeps the abort below from calling back into this object.
    client->socket->disconnect(this);
    client->socket->abort();
    // This may run inside one of the socket's own signals, where deleting it directly would pull
    // it away from under Qt.
    client->socket->deleteLater();
    if (!anySubscriber()) watchTimer_.stop();
}

void ControlServer::onReadyRead(quint64 id) {
    Client *c = find(id);
    if (!c) return;
    // Read even when the client is closing, so that its input is taken off the socket and
    // discarded.
    const QByteArray bytes = c->socket->readAll();
    if (c->closing) return;
    c->reader.feed(bytes.constData(), size_t(bytes.size()));
    for (;;) {
        // Each request may drop or close the client: look it up again.
        c = find(id);
        if (!c || c->closing) return;
        // One read may bring several requests or only part of one; an unfinished line waits in the
        // reader for more bytes. Answers that need the farm may arrive out of order, so clients
        // match them by request id.
        const std::optional<std::string> line = c->reader.next();
        if (line) {
            handleLine(id, *line);
            continue;
        }
        // Reached only when no complete line is left, so requests ahead of the overlong one are
        // handled first.
        if (c->reader.overlong()) {
            fail(id, nullptr, code::TooLong,
                 fmt::format("A request may be at most {} bytes long.", control::MaxRequestBytes));
            // The answer may have dropped the client (it left too much unread).
            if (Client *left = find(id)) {
                left->closing = true;
                left->socket->disconnectFromServer();
            }
        }
        return;
    }
}

// The way out for every message. It may drop the client, so callers must not use a Client pointer
// or reference after it.
void ControlServer::send(quint64 id, const ojson &message) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client &c = *it->second;
    QLocalSocket *socket = c.socket;
    // What the client left unread from earlier turns says whether it reads;
    // one large batch (a long job list) goes out whole to a client that does.
    const qint64 queued = socket->bytesToWrite();
    // Take limits of 1000 unsent and 10000 per batch: with 5000 bytes queued, 4800 of them this
    // turn, only 200 count and the message goes out. If the same 5000 are still there next turn,
    // they count in full and the client is dropped. The new message itself is not counted, so one
    // large message can always be queued.
    if (queued - c.queuedThisTurn > options_.maxUnsentBytes || queued > options_.maxBatchBytes) {
        logf("Dropped a control connection that stopped reading");
        dropClient(id);
        return;
    }
    // Without the replace handler, text that is not valid UTF-8 would make dump throw. Line breaks
    // inside strings are escaped, so the final newline ends exactly one message.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    socket->write(text.data(), qint64(text.size()));
    c.queuedThisTurn += qint64(text.size());
    // One zero timer resets the counts of all clients; the flag keeps each further message in the
    // same turn from adding another.
    if (!turnEndPending_) {
        turnEndPending_ = true;
        QTimer::singleShot(0, this, [this] {
            turnEndPending_ = false;
            for (auto &client : clients_) client.second->queuedThisTurn = 0;
        });
    }
}

void ControlServer::reply(quint64 id, const nlohmann::json &requestId, ojson body) {
    // Body members are copied over these, so a body must not use the names v, id or ok unless it
    // means to replace them.
    ojson message = {{"v", control::ProtocolVersion}, {"id", requestId}, {"ok", true}};
    for (auto &item : body.items()) message[item.key()] = std::move(item.value());
    send(id, message);
}

// Extra members stand beside "error" at the top level; they carry partial results such as the
// names done and failed.
void ControlServer::fail(quint64 id, const nlohmann::json &requestId, const char *errorCode, const std::string &message,
                         ojson extra) {
    ojson answer = {{"v", control::ProtocolVersion},
                    {"id", requestId},
                    {"ok", false},
                    {"error", {{"code", errorCode}, {"message", message}}}};
    for (auto &item : extra.items()) answer[item.key()] = std::move(item.value());
    send(id, answer);
}

// ---- requests ---------------------------------------------------------------------

void ControlServer::handleLine(quint64 id, const std::string &line) {
    const control::ParsedRequest request = control::parseRequestLine(line);
    if (!request.ok()) return fail(id, request.id, request.errorCode, request.message);
    // Covers only what runs before handleRequest returns; farm callbacks run later, outside this
    // try.
    try {
        handleRequest(id, request.id, request.cmd, request.body);
    } catch (const std::exception &e) {
        logException(std::current_exception());
        fail(id, request.id, code::BadRequest, e.what());
    }
}

void ControlServer::handleRequest(quint64 id, const nlohmann::json &rid, const std::string &cmd,
                                  const nlohmann::json &request) {
    // Answered ahead of the busy check, so a client can still ask for the status while its other
    // requests wait.
    if (cmd == "status") return status(id, rid);
    const bool asksFarm = cmd == "jobs" || cmd == "submit" || cmd == "hold" || cmd == "unhold" || cmd == "cancel" ||
                          cmd == "power" || cmd == "logs";
    // tooBusy has already sent the refusal when it returns true.
    if (asksFarm && tooBusy(id, rid)) return;
    // The unchecked reads of "power", "job" and the names below rely on this check having turned
    // away unsuitable requests.
    if (const auto error = control::memberError(cmd, request)) return fail(id, rid, code::BadRequest, *error);
    if (cmd == "jobs") return jobs(id, rid);
    if (cmd == "subscribe") return subscribe(id, rid);
    if (cmd == "submit") return submit(id, rid, request);
    if (cmd == "hold" || cmd == "unhold" || cmd == "cancel" || cmd == "power") {
        const auto names = control::jobNames(request);
        // Handled before the online check, because broken plug-in jobs can be removed from the
        // local queue without the farm.
        if (cmd == "cancel") return cancel(id, rid, *names);
        if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");
        if (cmd == "power") {
            const double value = request["power"].get<double>();
            // The action runs after a farm round trip, so it holds its own copies of the names and
            // the request id.
            return ifKnown(id, rid, *names, [this, id, rid, names = *names, value] { power(id, rid, names, value); });
        }
        const bool hold = cmd == "hold";
        return ifKnown(id, rid, *names, [this, id, rid, names = *names, hold] { holdOrUnhold(id, rid, names, hold); });
    }
    if (cmd == "logs") {
        if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");
        const std::string name = request["job"].get<std::string>();
        return ifKnown(id, rid, {name}, [this, id, rid, name] { logs(id, rid, name); });
    }
    fail(id, rid, code::UnknownCommand, "Unknown command \"" + cmd + "\".");
}

// Answers the client itself when it returns true. With a limit of 4 per client, a request passes
// while 3 are waiting and is refused at 4; the overall limit works the same way across all
// clients.
bool ControlServer::tooBusy(quint64 id, const nlohmann::json &rid) {
    const Client *c = find(id);
    int all = 0;
    for (const auto &entry : clients_) all += entry.second->inFlight;
    if (c && c->inFlight < options_.maxInFlight && all < options_.maxInFlightOverall) return false;
    fail(id, rid, code::Busy, "The agent has too many requests waiting for the farm; try again shortly.");
    return true;
}

// Sends a farm request on behalf of a client and counts it. If the client leaves before the reply,
// done is not called, so callbacks may use clients_.at(id) at their start without a check.
template <typename R, typename F>
void ControlServer::askFarm(quint64 id, R request, F done) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // Counted before sending, so the callback's decrement always finds its own increment.
    ++it->second->inFlight;
    tractor_.send(std::move(request), this,
                  [this, id, done = std::move(done)](FarmResult<typename R::Reply> reply) mutable {
                      auto c = clients_.find(id);
                      if (c == clients_.end()) return;  // the client went
                      // Released before done runs, so a follow-up request, such as the action
                      // after ifKnown, takes over the slot instead of holding two.
                      --c->second->inFlight;
                      done(std::move(reply));
                  });
}

void ControlServer::failFarm(quint64 id, const nlohmann::json &rid, const FarmError &error, const std::string &what,
                             ojson extra) {
    // Lets a script tell a farm that stayed silent, which may be worth a retry, from one that
    // declined.
    const bool silent = error.kind == FarmError::Kind::NoAnswer;
    fail(id, rid, silent ? code::NoAnswer : code::Refused, fmt::format("{}: {}.", what, error.why), std::move(extra));
}

// All or nothing: one unknown name fails the request and then is not called. For a and b with only
// a known, the error names b and lists it under "unknown". The job may still vanish between this
// lookup and the action, so the action handles a refusal of its own.
void ControlServer::ifKnown(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names,
                            std::function<void()> then) {
    // A script must tell "no such job" from "the farm did not answer": the
    // names are looked up in the farm's list and the local queue first.
    askFarm(id, tractor_.job_list_request(), [this, id, rid, names, then](FarmResult<JobListResult> list) {
        if (!list) return failFarm(id, rid, list.error(), "The farm did not send its job list");
        std::set<std::string> known;
        for (const Job &job : list->jobs) known.insert(job.jobname().value_or(""));
        for (const auto &local : localJobs()) known.insert(local.value("name", ""));
        std::vector<std::string> unknown;
        for (const auto &n : names)
            if (!known.count(n)) unknown.push_back(n);
        if (!unknown.empty())
            return fail(id, rid, code::NotFound,
                        (unknown.size() == 1 ? "No job named " : "No jobs named ") + joined(unknown) + ".",
                        {{"unknown", unknown}});
        then();
    });
}

// An empty farm name means there is no connection.
bool ControlServer::online() const { return !tractor_.connected_farm().empty(); }

bool ControlServer::anySubscriber() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto &c) { return c.second->subscribed; });
}

// Queued jobs first, then those that cannot be submitted. Without a queue the list is empty.
ojson ControlServer::localJobs() const {
    ojson list = ojson::array();
    const std::shared_ptr<JobQueue> queue = submission_.openQueue();
    if (!queue) return list;
    const std::string guid = submission_.requireState().bareAgentGuid().value_or("");
    // A failing queue is logged and the rows gathered so far are returned, so requests such as
    // status still get their answer.
    try {
        for (const auto &row : queue->jobs(true, true))
            list.push_back(job_summary(Job::from_map(row.generic_job), guid));
        for (const auto &broken : queue->broken_headless_plugin_jobs()) {
            // These entries carry fewer members than job_summary gives, so readers must allow for
            // missing ones.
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

// Needs no farm request and so works offline. "queued" counts the whole local list, unsubmittable
// jobs included, and "uploads" holds at most one entry.
void ControlServer::status(quint64 id, const nlohmann::json &rid) {
    ojson uploads = ojson::array();
    if (const auto u = tractor_.current_upload())
        uploads.push_back({{"job", u->job}, {"done", u->done}, {"total", u->total}});
    const std::string farm = tractor_.connected_farm();
    reply(id, rid,
          {{"online", !farm.empty()},
           {"farm", farm.empty() ? ojson(nullptr) : ojson(farm)},
           {"account", submission_.requireState().bareAgentGuid().value_or("")},
           {"uploads", uploads},
           {"queued", localJobs().size()},
           {"pid", QCoreApplication::applicationPid()}});
}

// Offline and failed requests are errors, yet still carry the local list. Farm and local jobs stay
// in separate members here, whereas compareJobs merges them by name.
void ControlServer::jobs(quint64 id, const nlohmann::json &rid) {
    if (!online())
        return fail(id, rid, code::Offline, "The agent is not connected to the farm; only its local queue is known.",
                    {{"local", localJobs()}});
    askFarm(id, tractor_.job_list_request(), [this, id, rid](FarmResult<JobListResult> result) {
        if (!result)
            return failFarm(id, rid, result.error(), "The farm did not send its job list", {{"local", localJobs()}});
        const std::string guid = submission_.requireState().bareAgentGuid().value_or("");
        ojson list = ojson::array();
        for (const Job &job : result->jobs) list.push_back(job_summary(job, guid));
        reply(id, rid,
              {{"jobs", list},
               {"local", localJobs()},
               {"farm_load", {{"cpu", result->cpu.load}, {"gpu", result->gpu.load}}}});
    });
}

// Checks the options, picks the render app, then preregisters the job with the farm. The callback
// starts the submission, and pollSubmission finishes it and sends the answer.
void ControlServer::submit(quint64 id, const nlohmann::json &rid, const nlohmann::json &request) {
    CommandLineJob job;
    // Missing or null options leave the default in place; only a value of another type makes this
    // return false.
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
    // A relative path would resolve against the agent's working directory, not that of the caller.
    if (job.scene.empty() || job.scene[0] != '/')
        return fail(id, rid, code::BadRequest, "\"scene\" must be an absolute path.");
    if (!job.outputFolder.empty() && job.outputFolder[0] != '/')
        return fail(id, rid, code::BadRequest, "\"output\" must be an absolute path.");
    if (const auto p = request.find("power"); p != request.end() && !p->is_null()) {
        // 0 and -1 are refused, 0.5 passes; without the option the job keeps its default power.
        if (!p->is_number() || !(p->get<double>() > 0))
            return fail(id, rid, code::BadRequest, "\"power\" must be a number above 0.");
        job.power = p->get<double>();
    }
    if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");

    // Yields either the app's name or a refusal naming the field at fault, which goes back to the
    // caller.
    auto app = choose_render_app(job.scene, job.app, iniSettings().last_render_app());
    if (auto *refusal = std::get_if<SubmitRefusal>(&app))
        return fail(id, rid, code::Validation, refusal->message, {{"field", refusal->field}});
    job.app = std::get<std::string>(app);
    logf("Submitting \"{}\" as {} from the command line", job.scene, job.app);

    // Nothing has been sent on this path yet, so the client still exists. The reference must not
    // be used after askFarm; the callback looks the client up by number.
    Client &client = *clients_.at(id);
    const int sid = client.nextSubmission++;
    client.submissions[sid] = std::make_unique<CommandLineSubmission>(job, submission_);
    askFarm(id, request::Preregister{}, [this, id, rid, sid](FarmResult<JobPreregistration> answer) {
        auto &subs = clients_.at(id)->submissions;
        if (!subs.count(sid)) return;
        if (!answer) {
            subs.erase(sid);
            return failFarm(id, rid, answer.error(), "The farm did not preregister the job");
        }
        if (auto refusal = subs[sid]->start(std::move(answer).value())) {
            subs.erase(sid);
            // A refusal over the account is reported as Refused, any other as a validation error
            // of the submitted job.
            return fail(id, rid, refusal->field == "account" ? code::Refused : code::Validation, refusal->message,
                        {{"field", refusal->field}});
        }
        // The folder walk runs on its own threads; look back until it is done.
        pollSubmission(id, rid, sid);
    });
}

// Looks every 50 ms, without a time limit, until the analysis is done. Each look finds the
// submission anew; if the client has gone, the polling ends there.
void ControlServer::pollSubmission(quint64 id, const nlohmann::json &rid, int sid) {
    auto c = clients_.find(id);
    if (c == clients_.end() || !c->second->submissions.count(sid)) return;  // the client went
    auto &subs = c->second->submissions;
    if (!subs[sid]->analysis_done()) {
        QTimer::singleShot(50, this, [this, id, rid, sid] { underGuard([&] { pollSubmission(id, rid, sid); }); });
        return;
    }
    // finish, leftOut and erase must stay in this order: the names are read from the submission,
    // which erase destroys. outcome is a separate value and outlives it.
    auto outcome = subs[sid]->finish();
    // What the job goes without: named in the answer, so a script knows.
    ojson leftOut = ojson::array();
    for (const std::string &name : subs[sid]->leftOut())
        leftOut.push_back({{"name", name}, {"error", "Not a regular file"}});
    subs.erase(sid);
    if (auto *refusal = std::get_if<SubmitRefusal>(&outcome))
        return fail(id, rid, code::Validation, refusal->message, {{"field", refusal->field}});
    const auto &names = std::get<std::set<std::string>>(outcome);
    // The names come from a set, so they are sorted and without duplicates.
    reply(id, rid, {{"jobs", std::vector<std::string>(names.begin(), names.end())}, {"left_out", leftOut}});
}

// The farm may accept some names and refuse others, so success is worked out per name.
void ControlServer::holdOrUnhold(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names,
                                 bool hold) {
    const char *action = hold ? "hold" : "unhold";
    logf("Attempting to {} job(s): {} (command line)", action, joined(names));
    askFarm(id, request::HoldJobs{names, hold},
            [this, id, rid, names, action](FarmResult<request::HoldJobs::Reply> answer) {
                if (!answer) {
                    logf("Failed to {} job(s): {}", action, joined(names));
                    return failFarm(id, rid, answer.error(),
                                    fmt::format("The farm did not {} {}", action, joined(names)),
                                    {{"done", ojson::array()}, {"failed", names}});
                }
                // For names a, b and c with b failed, done becomes a and c. The request is then
                // answered as refused, with both lists, so the caller knows what did change.
                const std::vector<std::string> *failed = &answer->failed;
                std::vector<std::string> done;
                for (const auto &n : names)
                    if (std::find(failed->begin(), failed->end(), n) == failed->end()) done.push_back(n);
                // Announced after partial success too, since some jobs have changed even if the
                // answer below is an error.
                if (!done.empty()) {
                    logf("Succeeded {}ing job(s): {}", action, joined(done));
                    submission_.requireState().on_any_os_sleep_related_job_change();
                }
                if (!failed->empty()) {
                    logf("Failed to {} job(s): {}", action, joined(*failed));
                    return fail(id, rid, code::Refused, fmt::format("The farm did not {} {}.", action, joined(*failed)),
                                {{"done", done}, {"failed", *failed}});
                }
                reply(id, rid, {{"done", done}, {"failed", ojson::array()}});
            });
}

// Splits the names between the local queue and the farm. Local removals come first, and the farm
// part follows only if names remain.
void ControlServer::cancel(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names) {
    logf("Attempting to cancel job(s): {} (command line)", joined(names));
    // Broken plug-in jobs live only in the local queue.
    std::vector<std::string> onFarm, broken, removed;
    // The rfind call tests for the prefix: "plugin-7" goes to the local list, "my-plugin" to the
    // farm.
    for (const std::string &n : names) (n.rfind("plugin", 0) == 0 ? broken : onFarm).push_back(n);
    if (!broken.empty()) {
        std::set<std::string> stored;
        const std::shared_ptr<JobQueue> queue = submission_.openQueue();
        if (queue)
            for (const auto &b : queue->broken_headless_plugin_jobs()) stored.insert(b.name);
        // All names are checked before the first removal, so an unknown one leaves the queue
        // untouched. Without a queue nothing is stored and every name fails here, so the loop
        // below never uses a null queue.
        for (const std::string &n : broken)
            if (!stored.count(n)) return fail(id, rid, code::NotFound, "No job named " + n + ".");
        for (const std::string &n : broken) {
            queue->remove_broken_headless_plugin_job(n);
            removed.push_back(n);
        }
    }
    if (onFarm.empty()) {
        logf("Succeeded cancelling job(s): {}", joined(names));
        return reply(id, rid, {{"done", names}});
    }
    if (!online()) return fail(id, rid, code::Offline, "The agent is not connected to the farm.");
    // The names already removed travel along, so that a farm failure can still report them as
    // done.
    ifKnown(id, rid, onFarm,
            [this, id, rid, names, onFarm, removed] { cancelOnFarm(id, rid, names, onFarm, removed); });
}

void ControlServer::cancelOnFarm(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names,
                                 const std::vector<std::string> &onFarm, const std::vector<std::string> &removed) {
    askFarm(id, request::CancelJobs{onFarm}, [this, id, rid, names, onFarm, removed](FarmResult<Done> ok) {
        // The reply has no result per name, so the farm's names fail or succeed together; only the
        // local removals count as done on failure.
        if (!ok) {
            logf("Failed to cancel job(s): {}", joined(onFarm));
            return failFarm(id, rid, ok.error(), "The farm did not cancel " + joined(onFarm),
                            {{"done", removed}, {"failed", onFarm}});
        }
        logf("Succeeded cancelling job(s): {}", joined(names));
        submission_.requireState().on_any_os_sleep_related_job_change();
        // Only the names cancelled on the farm are announced here, not the local removals, while
        // the answer lists both.
        emit submission_.requireState().on_cancelled_here(onFarm);
        reply(id, rid, {{"done", names}});
    });
}

void ControlServer::power(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names, double p) {
    logf("Attempting to change job(s) {} to power {} (command line)", joined(names), p);
    // One value for all names; the farm's answer covers them as a whole, so there is no partial
    // result as with hold.
    askFarm(id, request::ChangePower{names, p}, [this, id, rid, names, p](FarmResult<Done> ok) {
        if (!ok) {
            logf("Failed to change job(s) {} to power {}", joined(names), p);
            return failFarm(id, rid, ok.error(), "The farm did not change the power of " + joined(names));
        }
        logf("Succeeded changing job(s) {} to power {}", joined(names), p);
        reply(id, rid, {{"done", names}, {"power", p}});
    });
}

void ControlServer::logs(quint64 id, const nlohmann::json &rid, const std::string &name) {
    askFarm(id, request::SliceLogs{name}, [this, id, rid, name](FarmResult<std::vector<SliceLog>> logs) {
        if (!logs) return failFarm(id, rid, logs.error(), "The farm sent no logs for " + name);
        ojson list = ojson::array();
        // A slice without a title gets null, so the member is present in each entry.
        for (const SliceLog &s : *logs)
            list.push_back({{"frames", s.frames}, {"title", orNull(s.ui_tab_title)}, {"output", s.output}});
        reply(id, rid, {{"job", name}, {"logs", list}});
    });
}

// ---- watching ---------------------------------------------------------------------

void ControlServer::subscribe(quint64 id, const nlohmann::json &rid) {
    // Set before the reply, so the watchTick at the end already counts this client and its events
    // follow the answer.
    clients_.at(id)->subscribed = true;
    ojson uploads = ojson::array();
    if (const auto u = tractor_.current_upload())
        uploads.push_back({{"job", u->job}, {"done", u->done}, {"total", u->total}});
    ojson known = ojson::array();
    // What was last seen, possibly for earlier subscribers, so it may be out of date; later
    // comparisons send what differs from it.
    for (const auto &entry : lastJobs_) known.push_back(entry.second);
    reply(id, rid, {{"subscribed", true}, {"online", online()}, {"uploads", uploads}, {"jobs", known}});
    if (!watchTimer_.isActive()) {
        // Taken afresh when watching starts, so that a change from before does not appear as an
        // event.
        lastOnline_ = online();
        watchTimer_.start();
    }
    // Looks at once instead of leaving the new subscriber to wait a full interval. If the reply
    // dropped the only subscriber, this call just stops the timer.
    watchTick();
}

void ControlServer::broadcast(const ojson &event) {
    ojson message = {{"v", control::ProtocolVersion}};
    for (const auto &item : event.items()) message[item.key()] = item.value();
    // The numbers are collected first because send may drop a client and erase it from clients_,
    // which would break a loop over the map.
    std::vector<quint64> ids;
    for (const auto &c : clients_)
        if (c.second->subscribed && !c.second->closing) ids.push_back(c.first);
    for (quint64 id : ids) send(id, message);
}

// Announces a change of connection first, then looks for job changes: offline in the local queue
// alone, online with a fresh farm list.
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
        compareJobs({}, false);
        return;
    }
    // At most one list request of the watcher is under way, so a slow farm does not collect a
    // backlog of them.
    if (watchListAsked_) return;
    watchListAsked_ = true;
    tractor_.send(tractor_.job_list_request(), this, [this](FarmResult<JobListResult> result) {
        watchListAsked_ = false;
        // A failed request is passed on as an unknown list, so its emptiness is not taken for the
        // removal of every job.
        if (anySubscriber()) compareJobs(result ? result->jobs : std::vector<Job>{}, result.ok());
    });
}

// Suppose lastJobs_ holds a at 10% and b, and the new list has a at 20% and c. Subscribers get a
// "job" event for a and one for c. With a known farm list b is announced as removed and forgotten;
// otherwise b stays.
void ControlServer::compareJobs(const std::vector<Job> &farmJobs, bool farmListKnown) {
    const std::string guid = submission_.requireState().bareAgentGuid().value_or("");
    std::map<std::string, ojson> now;
    // Local jobs go in first, so the farm's entry replaces a local one of the same name.
    for (const auto &j : localJobs()) now[j.value("name", "")] = j;
    for (const Job &job : farmJobs) {
        ojson s = job_summary(job, guid);
        now[s.value("name", "")] = s;
    }
    for (const auto &entry : now) {
        const auto before = lastJobs_.find(entry.first);
        if (before == lastJobs_.end() || !sameProgress(before->second, entry.second))
            broadcast({{"event", "job"}, {"job", entry.second}});
    }
    if (farmListKnown) {
        for (const auto &entry : lastJobs_)
            if (!now.count(entry.first)) broadcast({{"event", "job_removed"}, {"name", entry.first}});
        // Replaced even when no event went out, so that changes in cost or estimate still reach
        // the next subscriber's first answer.
        lastJobs_ = std::move(now);
    } else {
        // Offline: what the farm said last still stands; local changes are news.
        for (auto &entry : now) lastJobs_[entry.first] = entry.second;
    }
}

// Turns an upload signal into an event; the closing one also uses up the files remembered in
// leftOut_ for that job.
void ControlServer::onUploadProgress(const QString &job, qint64 done, qint64 total, bool open) {
    ojson event = {{"event", "upload"}, {"job", job.toStdString()}, {"done", done}, {"total", total}, {"open", open}};
    if (!open) {
        // The closing event names what was left out, so `submit --wait` can fail.
        const auto it = leftOut_.find(job.toStdString());
        if (it != leftOut_.end()) {
            ojson failed = ojson::array();
            for (const auto &[name, why] : it->second) failed.push_back({{"name", name}, {"error", why}});
            event["failed"] = std::move(failed);
            leftOut_.erase(it);
        }
    }
    // Tested only after the block above, so that the leftOut_ entry is removed even when nobody is
    // watching.
    if (!anySubscriber()) return;
    broadcast(event);
}

}  // namespace vantorell
