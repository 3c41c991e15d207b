#include "tractor/Conversation.h"

#include "common/Vantorell.h"
#include "core/platform/Platform.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/OutgoingFolderSender.h"
#include "jobs/JobQueue.h"
#include "tractor/Upload.h"
#include "updates/Versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace vantorell {

namespace {

const char *trueFalse(bool b) { return b ? "True" : "False"; }

}  // namespace

std::string Conversation::restart_subversion_error(double version, const std::string &summary) {
    return fmt::format("Agent told to run subversion {} but it is not installed. Installed versions: {}",
                       numberToString(version), summary.empty() ? "None" : summary);
}

Conversation::Conversation(Parts parts)
    : setup_(parts.setup),
      settings_(*parts.setup.farmSettings),
      link_(parts.link),
      inbox_(parts.inbox),
      requests_(parts.requests),
      state_(parts.state),
      received_(parts.received),
      jobqueue_(parts.jobqueue),
      tractor_(parts.tractor),
      shutdown_(parts.shutdown),
      memory_(parts.memory),
      scheduler_(),
      testEnableReceiving_(scheduler_, {"test_enable_receiving"}, settings_.getDouble("TractorReceiveCheckInterval")),
      testSending_(scheduler_, {"test_sending"}, settings_.getDouble("TractorPingInterval")),
      testSendingTimeout_(scheduler_, {"test_sending_timeout"}, settings_.getDouble("TractorPingTimeout")),
      shrinkBuffers_(scheduler_, {"shrink_buffers"}, settings_.getDouble("TractorBufferShrinkInterval")) {}

void Conversation::run() {
    farm_ = std::make_unique<FarmTalk>([](std::string_view line) { log(line); });
    link_.begin_conversation();
    auto &p = platform::current();
    const auto ensureFolder = [&](const std::string &folder) {
        if (p.isDir(folder) || p.makeDirs(folder)) return true;
        logf("tractor failed to create required folder \"{}\"", folder);
        return false;
    };
    if (!ensureFolder(setup_.outgoingFolder)) {
        farm_.reset();
        return;
    }
    if (state_.receiving()) {
        if (!ensureFolder(setup_.incomingFolder)) {
            farm_.reset();
            return;
        }
        receiverHasFolder_ = true;
    }
    if (setup_.makeTrafficParts) {
        parts_ = setup_.makeTrafficParts();
    } else {
        const auto logLine = [](std::string_view line) { log(line); };
        auto sender = std::make_unique<SendFromOutgoingFolder>(
            *farm_,
            [](const std::string &kind, const std::string &name, long long size) {
                if (kind == "filesent") logf("Sent {}-byte file {}", withCommas(size), name);
            },
            scheduler_, setup_.outgoingFolder, logLine);
        sender_ = sender.get();
        parts_.push_back(std::move(sender));
        parts_.push_back(std::make_unique<ReceiveInIncomingFolder>(
            *farm_,
            [this](const std::string &path, const std::string &size, const std::string &relative) {
                return received_.receive_callback(path, size, relative);
            },
            scheduler_, receiverHasFolder_ ? std::optional<std::string>(setup_.incomingFolder) : std::nullopt, logLine,
            [this](Message m) { inbox_.post(inbox::PartNotice{std::move(m)}); }, setup_.receiveStallSeconds));
    }

    try {
        try {
            // Connect, retrying; only the first failure of a run is logged.
            while (!link_.add_connection(*farm_, logFailure_)) {
                logFailure_ = false;
                // Posts wake the wait (shutdown among them); only the deadline
                // ends it, so frequent posts cannot put the next attempt off.
                const double deadline = monotonic() + settings_.getDouble("TractorReconnectInterval");
                while (!shutdown_) {
                    const double left = deadline - monotonic();
                    if (left <= 0) break;
                    inbox_.wait(left);
                }
                if (shutdown_) {
                    endedInConnectWait_ = true;
                    end();
                    return;
                }
            }
            open_after_connect();
            lastPass_ = monotonic();
            while (!shutdown_) {
                pass();
                if (disconnect_) break;
            }
        } catch (const SocketError &e) {
            log("Connection error: " + std::string(e.what()) + "\n" + e.trace());
            throw;
        } catch (const FarmTalkReceiveError &e) {
            log(e.what());
            state_.set_frame_error(e.what());
            state_.set_receiving(false);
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
        if (farm_) farm_->dump();
        if (!pendingPartMessages_.empty()) {
            // Counted as sent by their parts, but never given to a connection:
            // the next conversation yields them again.
            size_t bytes = 0;
            for (const auto &pending : pendingPartMessages_) bytes += fieldBytes(pending.second);
            log(fmt::format("{} message(s) of {} bytes were yielded but not yet sent", pendingPartMessages_.size(),
                            bytes));
        }
        link_.switch_port_if_feasible();
        end();
        throw;
    }
    end();
}

void Conversation::open_after_connect() {
    const FarmAddress a = *link_.last_used();
    logf("Connected to farm via {}:{}, receiving = {}", a.circuit, a.port, trueFalse(state_.receiving()));
    logFailure_ = true;
    state_.set_connected_farm(fmt::format("{}:{}", a.circuit, a.port));
    if (setup_.setOnline) setup_.setOnline(true);
    send({"iam", setup_.agentGuid(), trueFalse(state_.receiving()), setup_.version, setup_.platformJson.dump()});
    const std::string error = state_.frame_error();
    if (!error.empty()) {
        if (state_.receiving()) {
            state_.set_frame_error({});
        } else {
            send({"error", error});
        }
    }
    register_unregistered_jobs();
    if (!try_open_upload()) send({"information2", "outputfolders"});
    for (auto &m : requests_.resend()) send(std::move(m));
    if (memory_.has_ever_connected) emit tractor_.on_reconnected();
    memory_.has_ever_connected = true;
    if (!state_.receiving()) testEnableReceiving_.schedule();
}

void Conversation::pass() {
    for (const auto &m : farm_->incoming_messages()) handle(m);
    for (const auto &m : scheduler_.get_ready_messages()) handle_internal(m);
    if (wokenByPair_) {
        while (auto m = inbox_.pop()) handle_inbox(std::move(*m));
    }
    if (disconnect_) return;
    requests_.dropCompleted();
    // Each part in order, one message at a time. What a part yielded is never
    // dropped when the connections fill up: it waits for the next pass.
    farm_->fill_ready_connections([&]() -> std::optional<Message> {
        if (pendingPartMessages_.empty())
            for (auto &part : parts_)
                for (auto &m : part->generate_outgoing_messages())
                    pendingPartMessages_.emplace_back(part.get(), std::move(m));
        if (pendingPartMessages_.empty()) return std::nullopt;
        Message m = std::move(pendingPartMessages_.front().second);
        pendingPartMessages_.pop_front();
        return m;
    });
    if (!testSendingTimeout_.is_scheduled()) {
        const double due = std::min(farm_->lastsend(), farm_->lastrecv()) + settings_.getDouble("TractorPingInterval");
        testSending_.schedule(true, std::max(0.0, due - monotonic()));
    }
    // Bounded: the traffic parts' checksum threads post answers to the engine
    // without waking this wait; an upload waiting for checksums looks soon.
    double wait = std::min(0.5, scheduler_.suggested_timeout(0.5));
    if (upload_ && upload_->awaiting_checksums()) wait = std::min(wait, 0.01);
    const auto result = farm_->txrx(wait, inbox_.pair());
    wokenByPair_ = result.was_interrupted_by_socket_pair;
    if (wokenByPair_) inbox_.clearNotifications();
    publish_upload_progress(false);
    connection_goal_step();
}

void Conversation::publish_upload_progress(bool force) {
    if (!upload_) return;
    const double now = monotonic();
    const long long done = upload_->bytesDone();
    if (!force && (done == lastProgressDone_ || now - lastProgressAt_ < 0.25)) return;
    lastProgressAt_ = now;
    lastProgressDone_ = done;
    state_.set_current_upload(UploadProgress{upload_->jobName(), done, upload_->totalBytes()});
    emit tractor_.on_upload_progress(QString::fromStdString(upload_->jobName()), done, upload_->totalBytes(), true);
}

void Conversation::publish_upload_ended(const JobUpload &upload, bool completed) {
    state_.set_current_upload(std::nullopt);
    lastProgressDone_ = -1;
    if (completed) {
        LeftOutFiles failed = upload.failedFiles();
        if (!failed.empty()) emit tractor_.on_upload_left_out(QString::fromStdString(upload.jobName()), failed);
    }
    const long long total = upload.totalBytes();
    emit tractor_.on_upload_progress(QString::fromStdString(upload.jobName()), completed ? total : upload.bytesDone(),
                                     total, false);
}

void Conversation::connection_goal_step() {
    const double now = monotonic();
    const double m = settings_.getDouble("TractorConnectionGoalModifier") * (now - lastPass_);
    lastPass_ = now;
    const bool active = std::any_of(parts_.begin(), parts_.end(), [](const auto &p) { return p->is_active(); });
    if (active)
        goal_ = std::min(goal_ + m, settings_.getDouble("TractorConnectionLimit"));
    else
        goal_ = std::max(goal_ - m, 1.0);
    if (goal_ - double(farm_->connections()) >= 1.0) {
        if (link_.add_connection(*farm_, logFailure_)) {
            const FarmAddress a = *link_.last_used();
            logf("Added connection to the farm via {}:{}", a.circuit, a.port);
            logFailure_ = true;
        } else {
            goal_ -= 1.0;
            logFailure_ = false;
        }
    }
    if (active && !wasActive_) shrinkBuffers_.cancel();
    if (!active && wasActive_) shrinkBuffers_.schedule();
    wasActive_ = active;
}

void Conversation::send_command(const std::shared_ptr<TractorCommand> &c) {
    if (auto m = requests_.carry(c)) send(std::move(*m));
}

namespace {
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

void Conversation::handle_inbox(InboxMessage m) {
    std::visit(
        Overloaded{
            [&](const inbox::SendCommand &c) {
                if (c.command) send_command(c.command);
            },
            [&](const inbox::RegisterUnregisteredJobs &) { register_unregistered_jobs(); },
            [&](const inbox::JustRedirectedJob &) {
                if (state_.receiving()) {
                    send({"information2", "outputfolders"});
                } else {
                    state_.set_receiving(true);
                    log("User just redirected a job's output, so I am disconnecting tractor to try receiving again");
                    disconnect_ = true;
                }
            },
            [&](const inbox::ResetBecauseFarmAddressesChanged &) {
                log("tractor told to reset due to a change in the available farm circuits or ports");
                link_.forget_port();
                disconnect_ = true;
            },
            [&](const inbox::PauseUploads &p) {
                log(p.paused ? "Uploads paused" : "Uploads resumed");
                if (upload_) upload_->setPaused(p.paused);
            },
            [&](const inbox::PartNotice &n) { handle_internal(n.fields); },
        },
        m);
}

void Conversation::handle_internal(const Message &m) {
    for (auto &part : parts_)
        if (part->process_internal(m)) return;
    if (m.empty()) return;
    const std::string keyword = m[0].str();
    if (keyword == "test_sending") {
        if (!testSendingTimeout_.is_scheduled()) {
            for (size_t i = 0; i < farm_->connections(); ++i) send({"ping"});
            testSendingTimeout_.schedule();
        }
    } else if (keyword == "test_sending_timeout") {
        log("Ping failed to get a pong. Tractor exiting");
        farm_->dump();
        disconnect_ = true;
    } else if (keyword == "shrink_buffers") {
        farm_->shrink_buffers();
        shrinkBuffers_.cancel();
    } else if (keyword == "test_enable_receiving") {
        test_enable_receiving();
    } else if (keyword == "ReceiveInIncomingFolder" && m.size() >= 2 && m[1] == "frameerror") {
        // Normally the receiver claims it; without one the failure is still a receive failure.
        throw FarmTalkReceiveError(m.size() >= 3 ? m[2].str() : std::string());
    } else {
        log("Unknown internal message: " + keyword);
    }
}

void Conversation::handle(const Message &m) {
    for (auto &part : parts_)
        if (part->process(m)) return;
    if (m.empty()) return;
    const std::string keyword = m[0].str();
    const auto arg = [&](size_t i) { return i < m.size() ? m[i].str() : std::string(); };
    if (keyword == "hi") {
    } else if (keyword == "pong") {
        testSendingTimeout_.cancel();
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
            state_.set_outputfolder(std::move(folders));
        }
    } else if (keyword == "exit") {
        emit tractor_.on_should_quit();
    } else if (keyword == "restart") {
        on_restart(m);
    } else if (keyword == "note") {
        emit tractor_.on_received_notifications(nlohmann::ordered_json::parse(arg(1)));
    } else if (keyword == "command_header") {
        if (m.size() < 2) return;
        requests_.answer(m[1].str(), Message(m.begin() + 2, m.end()));
    } else if (keyword == "registered") {
        jobqueue_.mark_job_as_registered(arg(1));
        try_open_upload();
    } else if (keyword == "joblist6data") {
        auto result = std::make_shared<JobListResult>(parse_joblist(nlohmann::ordered_json::parse(arg(1))));
        for (const auto &[name, why] : result->skipped) logf("Job list row {} left out: {}", name, why);
        emit tractor_.on_pushed_job_list(std::move(result));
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
        emit tractor_.on_clear_guids();
    } else {
        log("Unknown command: " + keyword);
    }
}

void Conversation::on_hold(const Message &m) {
    std::vector<std::string> names;
    for (size_t i = 1; i < m.size(); ++i) names.push_back(m[i].str());
    state_.set_heldjobs(names);
    if (sender_) sender_->hold(names);
    if (upload_ && std::find(names.begin(), names.end(), upload_->jobName()) != names.end() && !upload_->suspended()) {
        // A cancelled upload stays cancelled; the farm's next hold list may still name it.
        logf("{} held (was uploading)", upload_->jobName());
        upload_->hold();
        drop_pending_of(upload_);
    }
    try_open_upload();
}

void Conversation::on_cancel(const Message &m) {
    for (size_t i = 1; i < m.size(); ++i) {
        const std::string name = m[i].str();
        if (upload_ && upload_->jobName() == name) {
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
        for (const auto &job : jobqueue_.jobs(true, true)) {
            if (job.generic_job.value("jobname", std::string()) != name) continue;
            logf("{} cancelled (was in job queue)", name);
            delete_local_references(job.generic_job);
            break;
        }
    }
}

void Conversation::delete_local_references(const attr_utils::Json &job) {
    const std::string name = job.value("jobname", std::string());
    jobqueue_.remove_job(name);
    const auto flag = job.find("deletesourceafterupload");
    if (flag == job.end() || !flag->is_boolean() || !flag->get<bool>()) return;
    const std::string folder = job.value("jobfolder", std::string());
    if (folder.empty()) return;
    for (const auto &other : jobqueue_.jobs(true, true)) {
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

bool Conversation::try_open_upload() {
    if (upload_) return false;
    const auto held = state_.heldjobs();
    for (auto &job : jobqueue_.jobs(true, false)) {
        const std::string name = job.generic_job.value("jobname", std::string());
        if (std::find(held.begin(), held.end(), name) != held.end()) continue;
        auto upload = std::make_unique<JobUpload>(memory_.checksums, job.generic_job, job.file_infos, *farm_,
                                                  UploadSettings::fromFarmSettings(settings_));
        upload->setReadFailures(&memory_.uploadReadFailures[name]);
        upload->setPaused(state_.uploads_paused());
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

void Conversation::close_upload(bool deleteReferences) {
    JobUpload *upload = upload_;
    upload_ = nullptr;
    uploadCancelledWhileHeld_ = false;
    const auto it = std::find_if(parts_.begin(), parts_.end(), [&](const auto &p) { return p.get() == upload; });
    std::unique_ptr<farmtalk::TrafficPart> owned;
    if (it != parts_.end()) {
        owned = std::move(*it);
        parts_.erase(it);
    }
    upload->close();
    drop_pending_of(upload);
    publish_upload_ended(*upload, deleteReferences && !upload->suspended());
    if (deleteReferences) {
        memory_.uploadReadFailures.erase(upload->jobName());
        delete_local_references(uploadJob_);
    }
}

// What an upload yielded before it was suspended or closed would reach the
// farm after its "corralclose", even in the corral of the next upload.
void Conversation::drop_pending_of(const farmtalk::TrafficPart *part) {
    pendingPartMessages_.erase(std::remove_if(pendingPartMessages_.begin(), pendingPartMessages_.end(),
                                              [&](const auto &p) { return p.first == part; }),
                               pendingPartMessages_.end());
}

void Conversation::register_unregistered_jobs() {
    int sent = 0;
    for (const auto &job : jobqueue_.jobs(false, true)) {
        send({"registering", job.generic_job.dump()});
        ++sent;
    }
    if (sent) {
        const long long finished = setup_.jobStatusFinishedTimeout ? setup_.jobStatusFinishedTimeout() : 86400;
        send({"joblist6", nlohmann::ordered_json{{"includeFinishedWithinSeconds", finished}}.dump()});
    }
}

void Conversation::on_restart(const Message &m) {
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
        const auto installed = setup_.installedSubversions ? setup_.installedSubversions() : std::vector<double>{};
        const bool found =
            std::any_of(installed.begin(), installed.end(), [&](double n) { return std::abs(n - version) < 1e-9; });
        if (!found) {
            const std::string text =
                restart_subversion_error(version, setup_.subversionSummary ? setup_.subversionSummary() : "");
            send({"subversion_error", nlohmann::ordered_json{{"desc", text}}.dump()});
            log(text);
            return;
        }
    }
    emit tractor_.on_should_restart(now, version);
}

void Conversation::test_enable_receiving() {
    std::vector<std::string> folders{setup_.incomingFolder};
    for (const auto &[job, folder] : *state_.outputfolder()) folders.push_back(folder);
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
            testEnableReceiving_.schedule();
            return;
        }
    }
    state_.set_receiving(true);
    log("It looks like receiving can be re-enabled, disconnecting to try it again");
    disconnect_ = true;
}

void Conversation::end() {
    auto &p = platform::current();
    if (farm_ && receiverHasFolder_) {
        if (const auto entries = p.listDir(setup_.incomingFolder)) {
            for (const auto &e : *entries) {
                if (e.name.rfind("job", 0) != 0) continue;
                const std::string path = p.joinPath(setup_.incomingFolder, e.name);
                const auto inside = p.listDir(path);
                if (inside && inside->empty()) p.removeTree(path);
            }
        }
    }
    for (auto &part : parts_) {
        try {
            part->close();
        } catch (...) {
            logException(std::current_exception());
        }
    }
    if (upload_) publish_upload_ended(*upload_, false);
    parts_.clear();
    sender_ = nullptr;
    upload_ = nullptr;
    state_.set_connected_farm({});
    if (farm_) farm_->close();
    if (setup_.setOnline) setup_.setOnline(false);
    log("Connection closed");
    if (!endedInConnectWait_)
        logf("Receiving: {}, shutdown: {}", trueFalse(state_.receiving()), trueFalse(shutdown_.load()));
    farm_.reset();
}

}  // namespace vantorell
