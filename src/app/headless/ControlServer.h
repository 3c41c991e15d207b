#pragma once
// The local control channel of the running agent: a socket in the user's
// runtime folder through which the `vantorell` command line (or any script)
// asks for the agent's state and jobs, submits scenes and acts on jobs. One
// JSON object per line each way. Only the agent's own user is served.
//
// Lives on the GUI thread and never waits there: the farm's answers come back
// through the tractor's requests.
#include "common/ControlProtocol.h"
#include "core/platform/Platform.h"
#include "jobs/SubmissionParts.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace vantorell {

class TractorInterface;
struct FarmError;
class Job;
class CommandLineSubmission;

struct ControlServerOptions {
    // Empty: control::socketPath of the platform's XDG_RUNTIME_DIR and user.
    std::string socketPath;
    // Seconds between looks at the farm's job list while someone watches.
    double watchInterval = 3.0;
    // A client that leaves this many bytes unread across turns of the event
    // loop is dropped, and one that a single turn would leave this many.
    long long maxUnsentBytes = 4LL << 20;
    long long maxBatchBytes = 256LL << 20;
    // Requests of one connection, and of all, waiting for the farm at once;
    // beyond them a request is answered "busy".
    int maxInFlight = 16;
    int maxInFlightOverall = 64;
    // Connections served at once; more are answered "busy" and closed.
    int maxConnections = 64;
    // Seconds between looks at whether the server still listens.
    double listenCheckInterval = 2.0;
};

// A job as the channel reports it.
nlohmann::ordered_json job_summary(const Job &job, const std::string &bareGuid);

class ControlServer : public QObject {
    Q_OBJECT

public:
    // `submission`: where `submit` queues its jobs, and the queue `jobs` and
    // `cancel` read for jobs not yet on the farm.
    ControlServer(TractorInterface &tractor, platform::Platform &platform, SubmissionParts submission,
                  ControlServerOptions options = {}, QObject *parent = nullptr);
    ~ControlServer() override;

    // Makes the private folder and starts listening; false (and logged) when
    // it cannot, or another agent already answers there.
    bool listen();
    // Drops every connection, stops listening and removes the socket.
    void close();

    const std::string &path() const { return path_; }
    size_t connections() const { return clients_.size(); }

private:
    struct Client;

    Client *find(quint64 id);
    void checkListening();
    // Answers "busy" when the connection or the agent has too many requests
    // waiting for the farm.
    bool tooBusy(quint64 id, const nlohmann::json &requestId);
    void onNewConnection();
    void onReadyRead(quint64 id);
    void dropClient(quint64 id);
    void handleLine(quint64 id, const std::string &line);
    void handleRequest(quint64 id, const nlohmann::json &id_, const std::string &cmd, const nlohmann::json &request);

    void send(quint64 id, const nlohmann::ordered_json &message);
    void reply(quint64 id, const nlohmann::json &requestId, nlohmann::ordered_json body);
    void fail(quint64 id, const nlohmann::json &requestId, const char *code, const std::string &message,
              nlohmann::ordered_json extra = nlohmann::ordered_json::object());

    // Sends a farm request for a client's request; `done` gets the answer
    // while the connection lasts.
    template <typename R, typename F>
    void askFarm(quint64 id, R request, F done);
    // Answers a request whose farm request failed: farm_no_answer or
    // farm_refused, with `what` and the reason.
    void failFarm(quint64 id, const nlohmann::json &requestId, const FarmError &error, const std::string &what,
                  nlohmann::ordered_json extra = nlohmann::ordered_json::object());

    bool online() const;
    nlohmann::ordered_json localJobs() const;

    void status(quint64 id, const nlohmann::json &rid);
    void jobs(quint64 id, const nlohmann::json &rid);
    void submit(quint64 id, const nlohmann::json &rid, const nlohmann::json &request);
    void pollSubmission(quint64 id, const nlohmann::json &rid, int sid);
    void holdOrUnhold(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names, bool hold);
    void cancel(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names);
    void cancelOnFarm(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names,
                      const std::vector<std::string> &onFarm, const std::vector<std::string> &removed);
    // Runs `then` when every name is a job of the farm's list or the local
    // queue; else answers not_found naming the others.
    void ifKnown(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names,
                 std::function<void()> then);
    void power(quint64 id, const nlohmann::json &rid, const std::vector<std::string> &names, double power);
    void logs(quint64 id, const nlohmann::json &rid, const std::string &name);
    void subscribe(quint64 id, const nlohmann::json &rid);

    // Watching: job-state changes found by comparing job lists, upload
    // progress and the online state, sent to every subscriber.
    void broadcast(const nlohmann::ordered_json &event);
    void watchTick();
    void compareJobs(const std::vector<Job> &farmJobs, bool farmListKnown);
    void onUploadProgress(const QString &job, qint64 done, qint64 total, bool open);
    bool anySubscriber() const;

    TractorInterface &tractor_;
    platform::Platform &platform_;
    const SubmissionParts submission_;
    ControlServerOptions options_;
    std::string path_;
    QLocalServer *server_ = nullptr;
    std::map<quint64, std::unique_ptr<Client>> clients_;
    quint64 nextId_ = 1;
    QTimer watchTimer_;
    QTimer guardTimer_;
    bool turnEndPending_ = false;
    bool wanted_ = false;  // listening was asked for and not closed
    bool watchListAsked_ = false;
    bool lastOnline_ = false;
    // What subscribers were last told of each job (name -> summary).
    std::map<std::string, nlohmann::ordered_json> lastJobs_;
    bool haveJobSnapshot_ = false;
    // Files each upload left out, until its closing event tells them.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> leftOut_;
};

}  // namespace vantorell
