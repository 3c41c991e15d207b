// One conversation with the farm: the opening, the loop, keep-alive, what
// the farm pushes, the inbox, and the ending on every path.
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/platform/Platform.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/OutgoingFolderSender.h"
#include "jobs/JobQueue.h"
#include "tractor/Tractor.h"
#include "tractor/Upload.h"
#include "updates/Versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <poll.h>

namespace vantorell {

namespace {

const char *trueFalse(bool b) { return b ? "True" : "False"; }

// Checksums outlive conversations and uploads, so a reconnection does not
// read every file of the job again.
MD5Cache &uploadChecksums() {
    static MD5Cache cache;
    return cache;
}

}  // namespace

std::string Tractor::restart_subversion_error(double version, const std::string &summary) {
    return fmt::format("Agent told to run subversion {} but it is not installed. Installed versions: {}",
                       numberToString(version), summary.empty() ? "None" : summary);
}

class Tractor::Conversation {
public:
    explicit Conversation(Tractor &t)
        : t_(t),
          settings_(t.settings()),
          scheduler_(),
          test_enable_receiving_(scheduler_, {"test_enable_receiving"},
                                 settings_.getDouble("TractorReceiveCheckInterval")),
          test_sending_(scheduler_, {"test_sending"}, settings_.getDouble("TractorPingInterval")),
          test_sending_timeout_(scheduler_, {"test_sending_timeout"}, settings_.getDouble("TractorPingTimeout")),
          shrink_buffers_(scheduler_, {"shrink_buffers"}, settings_.getDouble("TractorBufferShrinkInterval")) {}

    void run();

private:
    void open_after_connect();
    void pass();
    // What the farm sent: only the farm's words.
    void handle(const Message &m);
    // What fell due on the scheduler or a part posted for itself.
    void handle_internal(const Message &m);
    void handle_inbox(InboxMessage m);
    void send(Message m) { t_.farm->send(std::move(m)); }
    void register_unregistered_jobs();
    void send_command(const std::shared_ptr<TractorCommand> &c);
    void connection_goal_step();
    void on_hold(const Message &m);
    void on_cancel(const Message &m);
    void on_restart(const Message &m);
    void test_enable_receiving();
    void delete_local_references(const attr_utils::Json &job);
    bool try_open_upload();
    void close_upload(bool deleteReferences);
    // Tells how far the open upload is, a few times a second at most; `ended`
    // reports it closed (completed when `done` equals its total).
    void publish_upload_progress(bool force);
    void publish_upload_ended(const JobUpload &upload, bool completed);
    void drop_pending_of(const farmtalk::TrafficPart *part);
    void end();
    std::vector<std::string> all_parts_close();

    Tractor &t_;
    const FarmSettings &settings_;
    // Must stay declared ahead of the appointments: members are initialised in declaration order,
    // and each appointment takes the scheduler in its constructor.
    Scheduler scheduler_;
    Appointment test_enable_receiving_;
    Appointment test_sending_;
    Appointment test_sending_timeout_;
    Appointment shrink_buffers_;
    std::vector<std::unique_ptr<farmtalk::TrafficPart>> parts_;
    // Points into parts_, which owns the object. It stays null when the setup supplies its own
    // traffic parts, hence the check in on_hold.
    SendFromOutgoingFolder *sender_ = nullptr;
    // The open upload (one of parts_) and the record it was made from.
    JobUpload *upload_ = nullptr;
    // Kept because closing the upload may have to remove the job from the queue and delete its
    // folder, long after the loop in try_open_upload has ended.
    attr_utils::Json uploadJob_;
    // Cancelled by the farm while held: its references go at "corralidle".
    bool uploadCancelledWhileHeld_ = false;
    // True once the incoming folder has been ensured at the start. It decides whether the receiver
    // is given a folder and whether end() tidies that folder.
    bool receiverHasFolder_ = false;
    // Asks for an orderly end without an exception: pass() returns early or finishes, run() leaves
    // its loop, and the port switch meant for failures is skipped.
    bool disconnect_ = false;
    bool log_failure_ = true;
    // Wanted number of connections as a fraction, moved a little on every pass by
    // connection_goal_step.
    double goal_ = 1.0;
    double lastPass_ = 0;
    // Starts true so that the first pass drains the inbox. Posts made during the connect wait have
    // already had their notification cleared by waitOnPairFor, and would otherwise sit there until
    // the next post.
    bool wokenByPair_ = true;
    // Messages the traffic parts already produced (their state has moved on)
    // that did not fit into the connections yet; they go first next time.
    std::deque<std::pair<const farmtalk::TrafficPart *, Message>> pendingPartMessages_;
    bool wasActive_ = false;
    bool endedInConnectWait_ = false;
    double lastProgressAt_ = 0;
    // -1 equals no byte count, so the first figure of an upload counts as a change even when it is
    // 0.
    long long lastProgressDone_ = -1;
};

// Returns normally after a shutdown, a wanted disconnect or a missing folder, and throws when the
// connection or the talk failed.
void Tractor::_connect_and_talk() {
    Conversation c(*this);
    c.run();
}

void Tractor::Conversation::run() {
    t_.farm = std::make_unique<FarmTalk>([](std::string_view line) { log(line); });
    t_.link_->begin_conversation();
    auto &p = platform::current();
    const auto ensureFolder = [&](const std::string &folder) {
        if (p.isDir(folder) || p.makeDirs(folder)) return true;
        logf("tractor failed to create required folder \"{}\"", folder);
        return false;
    };
    if (!ensureFolder(t_.setup().outgoingFolder)) {
        t_.farm.reset();
        return;
    }
    if (t_.receiving()) {
        if (!ensureFolder(t_.setup().incomingFolder)) {
            t_.farm.reset();
            return;
        }
        receiverHasFolder_ = true;
    }
    if (t_.setup().makeTrafficParts) {
        parts_ = t_.setup().makeTrafficParts();
    } else {
        const auto logLine = [](std::string_view line) { log(line); };
        auto sender = std::make_unique<SendFromOutgoingFolder>(
            *t_.farm,
            [](const std::string &kind, const std::string &name, long long size) {
                if (kind == "filesent") logf("Sent {}-byte file {}", withCommas(size), name);
            },
            scheduler_, t_.setup().outgoingFolder, logLine);
        sender_ = sender.get();
        parts_.push_back(std::move(sender));
        parts_.push_back(std::make_unique<ReceiveInIncomingFolder>(
            *t_.farm,
            [this](const std::string &path, const std::string &size, const std::string &relative) {
                return t_._receive_callback(path, size, relative);
            },
            scheduler_, receiverHasFolder_ ? std::optional<std::string>(t_.setup().incomingFolder) : std::nullopt,
            logLine, [this](Message m) { t_.send_to_thread_and_wake_it(inbox::PartNotice{std::move(m)}); },
            t_.setup().receiveStallSeconds));
    }

    try {
        try {
            // Connect, retrying; only the first failure of a run is logged.
            while (!t_.link_->add_connection(*t_.farm, log_failure_)) {
                log_failure_ = false;
                // Posts wake the wait (shutdown among them); only the deadline
                // ends it, so frequent posts cannot put the next attempt off.
                const double deadline = monotonic() + settings_.getDouble("TractorReconnectInterval");
                while (!t_.shutdown) {
                    const double left = deadline - monotonic();
                    if (left <= 0) break;
                    t_.inbox_.wait(left);
                }
                if (t_.shutdown) {
                    endedInConnectWait_ = true;
                    end();
                    return;
                }
            }
            open_after_connect();
            lastPass_ = monotonic();
            while (!t_.shutdown) {
                pass();
                if (disconnect_) break;
            }
        } catch (const SocketError &e) {
            log("Connection error: " + std::string(e.what()) + "\n" + e.trace());
            throw;
        } catch (const FarmTalkReceiveError &e) {
            log(e.what());
            {
                std::lock_guard<std::mutex> lock(t_.stateMutex_);
                t_.frame_error_ = e.what();
            }
            t_.receiving_ = false;
            throw;
        } catch (const FarmTalkError &e) {
            log(e.what());
            throw;
        } catch (const std::system_error &e) {
            log(std::string("Connection error: ") + e.what());
            throw;
        } catch (const UploadReadError &e) {
            // The operating system's failure, like a socket's.
            log("Connection error: " + std::string(e.what()) + "\n" + e.trace());
            throw;
        } catch (const VantorellError &e) {
            log("Exception raised, " + std::string(e.typeName()) + ": " + e.what() + "\n" + e.trace());
            throw;
        } catch (const std::exception &e) {
            log(std::string("Exception raised, ") + e.what());
            throw;
        }
    } catch (...) {
        if (t_.farm) t_.farm->dump();
        if (!pendingPartMessages_.empty()) {
            // Counted as sent by their parts, but never given to a connection:
            // the next conversation yields them again.
            size_t bytes = 0;
            for (const auto &pending : pendingPartMessages_) bytes += fieldBytes(pending.second);
            log(fmt::format("{} message(s) of {} bytes were yielded but not yet sent", pendingPartMessages_.size(),
                            bytes));
        }
        t_.link_->switch_port_if_feasible();
        end();
        throw;
    }
    end();
}

void Tractor::Conversation::open_after_connect() {
    const FarmAddress a = *t_.link_->last_used();
    logf("Connected to farm via {}:{}, receiving = {}", a.circuit, a.port, trueFalse(t_.receiving()));
    log_failure_ = true;
    {
        std::lock_guard<std::mutex> lock(t_.stateMutex_);
        t_.connected_farm_ = fmt::format("{}:{}", a.circuit, a.port);
    }
    if (t_.setup().setOnline) t_.setup().setOnline(true);
    send(
        {"iam", t_.setup().agentGuid(), trueFalse(t_.receiving()), t_.setup().version, t_.setup().platformJson.dump()});
    const std::string error = t_.frame_error();
    if (!error.empty()) {
        if (t_.receiving()) {
            std::lock_guard<std::mutex> lock(t_.stateMutex_);
            t_.frame_error_.clear();
        } else {
            send({"error", error});
        }
    }
    register_unregistered_jobs();
    if (!try_open_upload()) send({"information2", "outputfolders"});
    for (auto &m : t_.requests_.resend()) send(std::move(m));
    if (t_.has_ever_connected) emit t_.on_reconnected();
    t_.has_ever_connected = true;
    if (!t_.receiving()) test_enable_receiving_.schedule();
}

void Tractor::Conversation::pass() {
    for (const auto &m : t_.farm->incoming_messages()) handle(m);
    for (const auto &m : scheduler_.get_ready_messages()) handle_internal(m);
    if (wokenByPair_) {
        while (auto m = t_.inbox_.pop()) handle_inbox(std::move(*m));
    }
    if (disconnect_) return;
    t_.requests_.dropCompleted();
    // Each part in order, one message at a time. What a part yielded is never
    // dropped when the connections fill up: it waits for the next pass.
    t_.farm->fill_ready_connections([&]() -> std::optional<Message> {
        if (pendingPartMessages_.empty())
            for (auto &part : parts_)
                for (auto &m : part->generate_outgoing_messages())
                    pendingPartMessages_.emplace_back(part.get(), std::move(m));
        if (pendingPartMessages_.empty()) return std::nullopt;
        Message m = std::move(pendingPartMessages_.front().second);
        pendingPartMessages_.pop_front();
        return m;
    });
    if (!test_sending_timeout_.is_scheduled()) {
        const double due =
            std::min(t_.farm->lastsend(), t_.farm->lastrecv()) + settings_.getDouble("TractorPingInterval");
        test_sending_.schedule(true, std::max(0.0, due - monotonic()));
    }
    // Bounded: the traffic parts' checksum threads post answers to the engine
    // without waking this wait; an upload waiting for checksums looks soon.
    double wait = std::min(0.5, scheduler_.suggested_timeout(0.5));
    if (upload_ && upload_->awaiting_checksums()) wait = std::min(wait, 0.01);
    const auto result = t_.farm->txrx(wait, t_.inbox_.pair());
    wokenByPair_ = result.was_interrupted_by_socket_pair;
    if (wokenByPair_) t_.inbox_.clearNotifications();
    publish_upload_progress(false);
    connection_goal_step();
}

void Tractor::Conversation::publish_upload_progress(bool force) {
    if (!upload_) return;
    const double now = monotonic();
    const long long done = upload_->bytesDone();
    // A skipped figure is not lost: lastProgressDone_ keeps the old value, so a later pass still
    // sees a difference. Bytes that grow 0.1 seconds after a report are reported once 0.25 seconds
    // have gone by.
    if (!force && (done == lastProgressDone_ || now - lastProgressAt_ < 0.25)) return;
    lastProgressAt_ = now;
    lastProgressDone_ = done;
    {
        // Released before the signal is emitted, so that a directly connected slot can take the
        // same mutex without a deadlock.
        std::lock_guard<std::mutex> lock(t_.stateMutex_);
        t_.upload_progress_ = UploadProgress{upload_->jobName(), done, upload_->totalBytes()};
    }
    emit t_.on_upload_progress(QString::fromStdString(upload_->jobName()), done, upload_->totalBytes(), true);
}

void Tractor::Conversation::publish_upload_ended(const JobUpload &upload, bool completed) {
    {
        std::lock_guard<std::mutex> lock(t_.stateMutex_);
        t_.upload_progress_.reset();
    }
    lastProgressDone_ = -1;
    // Files left out are reported only for a completed upload, and before the final progress
    // signal.
    if (completed) {
        LeftOutFiles failed = upload.failedFiles();
        if (!failed.empty()) emit t_.on_upload_left_out(QString::fromStdString(upload.jobName()), failed);
    }
    const long long total = upload.totalBytes();
    // Completion reports the full total whatever bytesDone() says. With 900 of 1000 bytes done, a
    // completed upload ends as 1000 of 1000 and a cancelled one as 900 of 1000. The last argument
    // marks the upload as no longer open.
    emit t_.on_upload_progress(QString::fromStdString(upload.jobName()), completed ? total : upload.bytesDone(), total,
                               false);
}

void Tractor::Conversation::connection_goal_step() {
    const double now = monotonic();
    const double m = settings_.getDouble("TractorConnectionGoalModifier") * (now - lastPass_);
    lastPass_ = now;
    const bool active = std::any_of(parts_.begin(), parts_.end(), [](const auto &p) { return p->is_active(); });
    if (active)
        goal_ = std::min(goal_ + m, settings_.getDouble("TractorConnectionLimit"));
    else
        goal_ = std::max(goal_ - m, 1.0);
    if (goal_ - double(t_.farm->connections()) >= 1.0) {
        if (t_.link_->add_connection(*t_.farm, log_failure_)) {
            const FarmAddress a = *t_.link_->last_used();
            logf("Added connection to the farm via {}:{}", a.circuit, a.port);
            log_failure_ = true;
        } else {
            goal_ -= 1.0;
            log_failure_ = false;
        }
    }
    if (active && !wasActive_) shrink_buffers_.cancel();
    if (!active && wasActive_) shrink_buffers_.schedule();
    wasActive_ = active;
}

void Tractor::Conversation::send_command(const std::shared_ptr<TractorCommand> &c) {
    if (auto m = t_.requests_.carry(c)) send(std::move(*m));
}

namespace {
// Joins several lambdas into one object whose call operators overload each other, so that
// std::visit picks the one matching the held type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas in braces, which C++17 does not do for
// an aggregate without this guide.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

void Tractor::Conversation::handle_inbox(InboxMessage m) {
    std::visit(
        Overloaded{
            [&](const inbox::SendCommand &c) {
                if (c.command) send_command(c.command);
            },
            [&](const inbox::RegisterUnregisteredJobs &) { register_unregistered_jobs(); },
            [&](const inbox::JustRedirectedJob &) {
                if (t_.receiving()) {
                    send({"information2", "outputfolders"});
                } else {
                    t_.receiving_ = true;
                    log("User just redirected a job's output, so I am disconnecting tractor to try receiving again");
                    disconnect_ = true;
                }
            },
            [&](const inbox::ResetBecauseFarmAddressesChanged &) {
                log("tractor told to reset due to a change in the available farm circuits or ports");
                t_.link_->forget_port();
                disconnect_ = true;
            },
            [&](const inbox::PartNotice &n) { handle_internal(n.fields); },
        },
        m);
}

// Takes due appointments and notices posted by the parts. The first part that claims a message
// ends the search, and the keywords below see only what no part wanted.
void Tractor::Conversation::handle_internal(const Message &m) {
    for (auto &part : parts_)
        if (part->process_internal(m)) return;
    if (m.empty()) return;
    const std::string keyword = m[0].str();
    if (keyword == "test_sending") {
        if (!test_sending_timeout_.is_scheduled()) {
            // One ping is queued per open connection, but a single pong is enough to cancel the
            // timeout.
            for (size_t i = 0; i < t_.farm->connections(); ++i) send({"ping"});
            test_sending_timeout_.schedule();
        }
    } else if (keyword == "test_sending_timeout") {
        log("Ping failed to get a pong. Tractor exiting");
        t_.farm->dump();
        disconnect_ = true;
    } else if (keyword == "shrink_buffers") {
        t_.farm->shrink_buffers();
        // Shrinking happens once per idle spell; only another change from active to idle schedules
        // it again.
        shrink_buffers_.cancel();
    } else if (keyword == "test_enable_receiving") {
        test_enable_receiving();
    } else if (keyword == "ReceiveInIncomingFolder" && m.size() >= 2 && m[1] == "frameerror") {
        // Normally the receiver claims it; without one the failure is still a receive failure.
        throw FarmTalkReceiveError(m.size() >= 3 ? m[2].str() : std::string());
    } else {
        log("Unknown internal message: " + keyword);
    }
}

void Tractor::Conversation::handle(const Message &m) {
    for (auto &part : parts_)
        if (part->process(m)) return;
    if (m.empty()) return;
    const std::string keyword = m[0].str();
    const auto arg = [&](size_t i) { return i < m.size() ? m[i].str() : std::string(); };
    if (keyword == "hi") {
    } else if (keyword == "pong") {
        test_sending_timeout_.cancel();
    } else if (keyword == "hold") {
        on_hold(m);
    } else if (keyword == "cancel") {
        on_cancel(m);
    } else if (keyword == "information") {
        const auto doc = nlohmann::ordered_json::parse(arg(1));
        if (doc.is_object() && doc.contains("outputfolders") && doc["outputfolders"].is_object()) {
            auto folders = std::make_shared<std::map<std::string, std::string>>();
            // One faulty entry must not cost the others (nor the conversation).
            for (const auto &[k, v] : doc["outputfolders"].items()) {
                if (v.is_string())
                    (*folders)[k] = v.get<std::string>();
                else
                    logf("Ignoring output folder of {} that is not text: {}", k, v.dump());
            }
            std::lock_guard<std::mutex> lock(t_.stateMutex_);
            t_.outputfolder_ = std::move(folders);
        }
    } else if (keyword == "exit") {
        emit t_.on_should_quit();
    } else if (keyword == "restart") {
        on_restart(m);
    } else if (keyword == "note") {
        emit t_.on_received_notifications(nlohmann::ordered_json::parse(arg(1)));
    } else if (keyword == "command_header") {
        if (m.size() < 2) return;
        t_.requests_.answer(m[1].str(), Message(m.begin() + 2, m.end()));
    } else if (keyword == "registered") {
        t_.jobqueue->mark_job_as_registered(arg(1));
        try_open_upload();
    } else if (keyword == "joblist6data") {
        auto result = std::make_shared<JobListResult>(parse_joblist(nlohmann::ordered_json::parse(arg(1))));
        for (const auto &[name, why] : result->skipped) logf("Job list row {} left out: {}", name, why);
        emit t_.on_pushed_job_list(std::move(result));
    } else if (keyword == "corraljobreceived") {
        if (upload_ && upload_->jobName() == arg(1)) {
            const size_t errors = upload_->count(JobUpload::Where::Errors);
            logf("{} upload complete{}!", arg(1), errors ? fmt::format(" (but with {} file errors)", errors) : "");
            close_upload(true);
        } else {
            logf("tractor told {} upload completed but that upload was not open", arg(1));
        }
    } else if (keyword == "corralidle") {
        if (upload_) {
            if (upload_->cancelled() || uploadCancelledWhileHeld_)
                close_upload(true);
            else if (upload_->held())
                close_upload(false);
            else
                throw FarmTalkError(
                    "tractor told to start a new upload but there is existing one, it is not cancelled, and it is not "
                    "held");
        }
        try_open_upload();
    } else if (keyword == "clear_guids") {
        emit t_.on_clear_guids();
    } else {
        log("Unknown command: " + keyword);
    }
}

// Each message carries the complete list and replaces the previous one, so a name that is missing
// is released and a message without names releases all.
void Tractor::Conversation::on_hold(const Message &m) {
    std::vector<std::string> names;
    for (size_t i = 1; i < m.size(); ++i) names.push_back(m[i].str());
    {
        std::lock_guard<std::mutex> lock(t_.stateMutex_);
        t_.heldjobs_ = names;
    }
    if (sender_) sender_->hold(names);
    if (upload_ && std::find(names.begin(), names.end(), upload_->jobName()) != names.end() && !upload_->suspended()) {
        // A cancelled upload stays cancelled; the farm's next hold list may still name it.
        logf("{} held (was uploading)", upload_->jobName());
        upload_->hold();
        drop_pending_of(upload_);
    }
    // Useful when the new list has released a job. It has to follow the update of heldjobs_, which
    // it reads, and does nothing while an upload is open, even a held one, which stays open until
    // "corralidle".
    try_open_upload();
}

// An open upload is only marked here, and its references go when "corralidle" arrives. A job that
// is merely queued is removed at once.
void Tractor::Conversation::on_cancel(const Message &m) {
    for (size_t i = 1; i < m.size(); ++i) {
        const std::string name = m[i].str();
        if (upload_ && upload_->jobName() == name) {
            // A repeated cancel for the same upload changes nothing.
            if (upload_->cancelled() || uploadCancelledWhileHeld_) continue;
            logf("{} cancelled (was uploading)", name);
            // A held upload already asked the farm to close it; "corralidle"
            // then deletes its references instead of keeping them.
            if (upload_->held())
                uploadCancelledWhileHeld_ = true;
            else
                upload_->cancel();
            drop_pending_of(upload_);
            continue;
        }
        for (const auto &job : t_.jobqueue->jobs(true, true)) {
            if (job.generic_job.value("jobname", std::string()) != name) continue;
            logf("{} cancelled (was in job queue)", name);
            delete_local_references(job.generic_job);
            break;
        }
    }
}

void Tractor::Conversation::delete_local_references(const attr_utils::Json &job) {
    const std::string name = job.value("jobname", std::string());
    t_.jobqueue->remove_job(name);
    const auto flag = job.find("deletesourceafterupload");
    if (flag == job.end() || !flag->is_boolean() || !flag->get<bool>()) return;
    const std::string folder = job.value("jobfolder", std::string());
    if (folder.empty()) return;
    for (const auto &other : t_.jobqueue->jobs(true, true)) {
        // A folder inside the other (or around it) holds its files too.
        if (jobFoldersOverlap(other.generic_job.value("jobfolder", std::string()), folder)) {
            logf(
                "Skipping delete of job folder \"{}\" after upload because another job in the queue has the same "
                "folder",
                folder);
            return;
        }
    }
    if (platform::current().removeTree(folder))
        logf("Successfully deleted job folder \"{}\" after upload", folder);
    else
        logf("Failed to delete job folder \"{}\" after upload", folder);
}

bool Tractor::Conversation::try_open_upload() {
    if (upload_) return false;
    const auto held = t_.heldjobs();
    for (auto &job : t_.jobqueue->jobs(true, false)) {
        const std::string name = job.generic_job.value("jobname", std::string());
        if (std::find(held.begin(), held.end(), name) != held.end()) continue;
        auto upload = std::make_unique<JobUpload>(uploadChecksums(), job.generic_job, job.file_infos, *t_.farm,
                                                  UploadSettings::fromFarmSettings(settings_));
        upload->setReadFailures(&t_.upload_read_failures[name]);
        upload_ = upload.get();
        uploadJob_ = std::move(job.generic_job);
        uploadCancelledWhileHeld_ = false;
        parts_.push_back(std::move(upload));
        publish_upload_progress(true);
        send({"information2", "outputfolders"});
        logf("{} Beginning upload", name);
        return true;
    }
    return false;
}

// Needs an open upload. With deleteReferences the job also leaves the queue; without it the job
// stays there for a later attempt.
void Tractor::Conversation::close_upload(bool deleteReferences) {
    JobUpload *upload = upload_;
    upload_ = nullptr;
    uploadCancelledWhileHeld_ = false;
    const auto it = std::find_if(parts_.begin(), parts_.end(), [&](const auto &p) { return p.get() == upload; });
    // Keeps the upload alive after it has left parts_, because it is still closed, compared and
    // reported below. It is destroyed when the function returns.
    std::unique_ptr<farmtalk::TrafficPart> owned;
    if (it != parts_.end()) {
        owned = std::move(*it);
        parts_.erase(it);
    }
    upload->close();
    drop_pending_of(upload);
    // Cancelled uploads delete their references too, so that flag alone does not mean completion;
    // a suspended upload is reported as ended but not completed.
    publish_upload_ended(*upload, deleteReferences && !upload->suspended());
    if (deleteReferences) {
        t_.upload_read_failures.erase(upload->jobName());
        delete_local_references(uploadJob_);
    }
}

// What an upload yielded before it was suspended or closed would reach the
// farm after its "corralclose", even in the corral of the next upload.
void Tractor::Conversation::drop_pending_of(const farmtalk::TrafficPart *part) {
    pendingPartMessages_.erase(std::remove_if(pendingPartMessages_.begin(), pendingPartMessages_.end(),
                                              [&](const auto &p) { return p.first == part; }),
                               pendingPartMessages_.end());
}

void Tractor::Conversation::register_unregistered_jobs() {
    int sent = 0;
    for (const auto &job : t_.jobqueue->jobs(false, true)) {
        send({"registering", job.generic_job.dump()});
        ++sent;
    }
    // A fresh job list is requested only if something was registered. Without a configured window
    // it covers jobs finished within the last 86400 seconds, which is one day.
    if (sent) {
        const long long finished = t_.setup().jobStatusFinishedTimeout ? t_.setup().jobStatusFinishedTimeout() : 86400;
        send({"joblist6", nlohmann::ordered_json{{"includeFinishedWithinSeconds", finished}}.dump()});
    }
}

void Tractor::Conversation::on_restart(const Message &m) {
    bool now = false;
    double version = 0.0;
    if (m.size() > 1) {
        const std::string field = m[1].str();
        const auto doc = nlohmann::ordered_json::parse(field, nullptr, false);
        if (!doc.is_discarded() && doc.is_object()) {
            if (doc.contains("now") && doc["now"].is_boolean()) now = doc["now"].get<bool>();
            if (doc.contains("version_number") && doc["version_number"].is_number())
                version = doc["version_number"].get<double>();
        } else {
            now = field == "now";
        }
    }
    if (version != 0.0) {
        const auto installed =
            t_.setup().installedSubversions ? t_.setup().installedSubversions() : std::vector<double>{};
        const bool found =
            std::any_of(installed.begin(), installed.end(), [&](double n) { return std::abs(n - version) < 1e-9; });
        if (!found) {
            const std::string text =
                restart_subversion_error(version, t_.setup().subversionSummary ? t_.setup().subversionSummary() : "");
            send({"subversion_error", nlohmann::ordered_json{{"desc", text}}.dump()});
            log(text);
            return;
        }
    }
    emit t_.on_should_restart(now, version);
}

void Tractor::Conversation::test_enable_receiving() {
    std::vector<std::string> folders{t_.setup().incomingFolder};
    for (const auto &[job, folder] : *t_.outputfolder()) folders.push_back(folder);
    const long long count = settings_.getInt("TractorReceiveCheckFileChunkCount");
    const long long size = settings_.getInt("TractorReceiveCheckFileChunkSize");
    const std::string chunk(size_t(std::max(0LL, size)), ' ');
    auto &p = platform::current();
    for (const auto &folder : folders) {
        const std::string path = p.joinPath(folder, ".tmp");
        bool ok;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            ok = bool(out);
            for (long long i = 0; ok && i < count; ++i)
                ok = bool(out.write(chunk.data(), std::streamsize(chunk.size())));
            if (ok) {
                out.close();
                ok = !out.fail();
            }
        }
        p.removeFile(path);
        if (!ok) {
            test_enable_receiving_.schedule();
            return;
        }
    }
    t_.receiving_ = true;
    log("It looks like receiving can be re-enabled, disconnecting to try it again");
    disconnect_ = true;
}

// Reached from the normal end, from failures and from a shutdown during the connect wait. The
// parts were built on the farm link, so they are closed and destroyed before it is released at the
// very end.
void Tractor::Conversation::end() {
    auto &p = platform::current();
    if (t_.farm && receiverHasFolder_) {
        if (const auto entries = p.listDir(t_.setup().incomingFolder)) {
            for (const auto &e : *entries) {
                // Searching backwards from position 0 can match only at the start, so "job12"
                // passes and "myjob" does not.
                if (e.name.rfind("job", 0) != 0) continue;
                const std::string path = p.joinPath(t_.setup().incomingFolder, e.name);
                const auto inside = p.listDir(path);
                // Removes only folders that could be listed and turned out empty; one that cannot
                // be read is left alone.
                if (inside && inside->empty()) p.removeTree(path);
            }
        }
    }
    for (auto &part : parts_) {
        // Guarded one by one, so that a part failing to close does not keep the others, or the
        // farm link, from being closed.
        try {
            part->close();
        } catch (...) {
            logException(std::current_exception());
        }
    }
    // Has to come before parts_ is cleared, because upload_ points to an object owned there.
    if (upload_) publish_upload_ended(*upload_, false);
    parts_.clear();
    sender_ = nullptr;
    upload_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(t_.stateMutex_);
        t_.connected_farm_.clear();
    }
    if (t_.farm) t_.farm->close();
    if (t_.setup().setOnline) t_.setup().setOnline(false);
    log("Connection closed");
    if (!endedInConnectWait_)
        logf("Receiving: {}, shutdown: {}", trueFalse(t_.receiving()), trueFalse(t_.shutdown.load()));
    t_.farm.reset();
}

}  // namespace vantorell
