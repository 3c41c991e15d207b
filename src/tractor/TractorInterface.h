#pragma once
// What the rest of the agent sees of the farm connection: the requests, their
// results, and the signals that bring answers and the farm's pushes back on
// the GUI thread. The wire, the thread and the conversation stay behind it in
// Tractor.
#include "common/Vantorell.h"
#include "core/WorkQueue.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"
#include "tractor/FarmRequest.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>
#include <QPointer>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorell {

// How far the open upload is: bytes the farm holds of the job's files.
struct UploadProgress {
    std::string job;
    long long done = 0;
    long long total = 0;
};

// Shared, not copied: the list goes from the tractor thread to the window and
// the control channel, and copying two thousand jobs on the GUI thread stalls it.
using JobsAnswer = std::shared_ptr<const std::vector<Job>>;
using JobListAnswer = std::shared_ptr<const JobListResult>;
using TextList = std::vector<std::string>;
// Files an upload left out: relative name and why.
using LeftOutFiles = std::vector<std::pair<std::string, std::string>>;

// The one way to ask the farm: `send` a request from the request namespace
// and get its reply, or why there is none, exactly once on the thread of the
// context object named (the GUI thread), unless that object is gone by then.
// No thread waits for a reply; what the farm pushes on its own comes through
// the signals below.
class TractorInterface : public QObject, public FarmRequests {
    Q_OBJECT

public:
    explicit TractorInterface(QObject *parent = nullptr);
    ~TractorInterface() override;

    virtual void start() = 0;
    virtual void start_stopping() = 0;
    virtual void join() = 0;
    virtual bool is_running() const = 0;
    virtual void reset_because_farm_addresses_changed() = 0;
    // The SOCKS5 proxy of every connection opened from now on; an empty
    // address or port 0 means a direct connection.
    static void set_socks_proxy(const std::string &address, int port, const std::string &username,
                                const std::string &password);

    using RawCompletion = std::function<void(FarmResult<Message>)>;
    // Puts `request` on the wire; `done` runs exactly once, on whichever thread
    // completes it, with the reply's fields after the keyword's echo or why
    // there is none. Never blocks.
    virtual void send_raw(RawRequest request, RawCompletion done) = 0;

    // Sends `request`; `done(FarmResult<R::Reply>)` runs on the context's
    // thread (the main thread), or is dropped when the context is gone. A
    // failure is logged once with the request's keyword and why.
    template <typename R, typename F>
    void send(R request, QObject *context, F &&done);
    // For worker threads only (the submission pipeline): waits for the reply.
    template <typename R>
    FarmResult<typename R::Reply> send_and_wait(R request);

    // Whether the caller runs on the thread that carries the requests, where
    // waiting for a reply could only end in its time-out.
    virtual bool is_tractor_thread() const { return false; }

    // The job-list request with this agent's window for finished jobs.
    virtual request::CurrentJobs job_list_request() const { return {}; }

    // FarmRequests, for the submission pipeline's worker threads.
    std::optional<JobPreregistration> preregister_job() override;
    std::vector<std::string> get_job_numbers(int count) override;

    // Packs the logs, settings and job database for the farm to collect.
    virtual bool make_tech_support_zip_in_outgoing_folder() = 0;

    // The open upload, absent when none is open.
    virtual std::optional<UploadProgress> current_upload() const { return std::nullopt; }
    // Paused, uploads send no job data until resumed, then go on where they
    // stopped; requests, job lists and received files carry on meanwhile.
    virtual void pause_uploads(bool paused) { (void)paused; }
    virtual bool uploads_paused() const { return false; }
    // "host:port" of the farm the conversation talks to; empty while offline.
    virtual std::string connected_farm() const { return {}; }

    virtual bool receiving() const = 0;
    virtual std::vector<std::string> heldjobs() const = 0;
    virtual std::shared_ptr<const std::map<std::string, std::string>> outputfolder() const = 0;

    // The log line of a failed request.
    static void log_failure(const std::string &keyword, const FarmError &error);

private:
    // Reads replies off both the GUI and the tractor thread: a list of
    // thousands of jobs takes a while.
    WorkQueue &readers();
    std::unique_ptr<WorkQueue> readers_;
    std::once_flag readersMade_;

signals:
    // The farm sent its job list without being asked ("joblist6data").
    void on_pushed_job_list(const vantorell::JobListAnswer &list);
    void on_reconnected();
    void on_should_restart(bool now, double version);
    void on_should_quit();
    void on_received_notifications(const nlohmann::ordered_json &notes);
    void on_delivered_output(const vantorell::TextList &paths);
    void on_clear_guids();
    // The farm delivers output for a job whose output folder it never sent;
    // once per job and run. Receiving stays off until the job has a folder.
    void on_undeliverable_output(const QString &job);
    // The open upload moved on (a few times a second at most), or ended:
    // `open` false once it completed, was held or cancelled.
    void on_upload_progress(const QString &job, qint64 done, qint64 total, bool open);
    // An upload ended with files it could not send; comes just before its
    // closing on_upload_progress.
    void on_upload_left_out(const QString &job, const vantorell::LeftOutFiles &files);
};

namespace detail {
template <typename T>
struct IsFarmResult : std::false_type {};
template <typename T>
struct IsFarmResult<Result<T, FarmError>> : std::true_type {};

// Reads a reply with the request's reader: a reader that throws leaves the
// reply unreadable; one that returns a FarmResult may refuse.
template <typename R>
FarmResult<typename R::Reply> readReply(const Message &reply) {
    try {
        if constexpr (IsFarmResult<decltype(R::read(reply))>::value)
            return R::read(reply);
        else
            return FarmResult<typename R::Reply>(R::read(reply));
    } catch (const std::exception &e) {
        return FarmError{FarmError::Kind::Unreadable, e.what()};
    }
}
}  // namespace detail

template <typename R, typename F>
void TractorInterface::send(R request, QObject *context, F &&done) {
    using Reply = typename R::Reply;
    std::function<void(FarmResult<Reply>)> deliver = std::forward<F>(done);
    if (context) {
        // Made on the asker's thread; only looked at on the main thread.
        QPointer<QObject> guard(context);
        deliver = [guard, then = std::move(deliver)](FarmResult<Reply> result) {
            postToMainThread([guard, then, result = std::move(result)]() mutable {
                if (!guard) return;
                underGuard([&] { then(std::move(result)); });
            });
        };
    }
    RawRequest raw = request.raw();
    const std::string keyword = raw.keyword();
    // With no context the reply is read where it completes: a worker waiting
    // in send_and_wait must not wait on a queue it may be part of.
    send_raw(std::move(raw),
             [this, keyword, readAway = context != nullptr, deliver = std::move(deliver)](FarmResult<Message> reply) {
                 auto finish = [keyword, deliver](FarmResult<Message> reply) {
                     FarmResult<Reply> result =
                         reply.ok() ? detail::readReply<R>(reply.value()) : FarmResult<Reply>(reply.error());
                     if (!result.ok()) log_failure(keyword, result.error());
                     deliver(std::move(result));
                 };
                 if (readAway && reply.ok())
                     readers().run([finish, reply = std::move(reply)]() mutable { finish(std::move(reply)); });
                 else
                     finish(std::move(reply));
             });
}

template <typename R>
FarmResult<typename R::Reply> TractorInterface::send_and_wait(R request) {
    using Reply = typename R::Reply;
    if (is_tractor_thread()) throw std::logic_error("waiting for the farm on the tractor thread");
    auto promise = std::make_shared<std::promise<FarmResult<Reply>>>();
    auto future = promise->get_future();
    send(std::move(request), nullptr, [promise](FarmResult<Reply> result) { promise->set_value(std::move(result)); });
    return future.get();
}

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::JobsAnswer)
Q_DECLARE_METATYPE(vantorell::JobListAnswer)
Q_DECLARE_METATYPE(vantorell::TextList)
Q_DECLARE_METATYPE(vantorell::LeftOutFiles)
Q_DECLARE_METATYPE(nlohmann::ordered_json)
