#pragma once
// One conversation with the farm: the opening, the loop, keep-alive, what
// the farm pushes, the inbox, and the ending on every path.
#include "common/AttrUtils.h"
#include "common/Checksum.h"
#include "core/FarmSettings.h"
#include "farmtalk/Concurrency.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/TrafficPart.h"
#include "tractor/FarmLink.h"
#include "tractor/Inbox.h"
#include "tractor/ReceivedFiles.h"
#include "tractor/RequestClient.h"
#include "tractor/TractorInterface.h"
#include "tractor/TractorSetup.h"
#include "tractor/TractorState.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {

class JobQueue;
class JobUpload;
class SendFromOutgoingFolder;

// What outlives one conversation.
struct ConversationMemory {
    bool has_ever_connected = false;
    // Job name -> files whose chunks could not be read in an earlier conversation.
    std::map<std::string, std::set<std::string>> uploadReadFailures;
    // Checksums outlive conversations and uploads, so a reconnection does not
    // read every file of the job again.
    MD5Cache checksums;
};

// Runs on the tractor thread, for as long as `run` lasts; the tractor starts
// the next one when it ends.
class Conversation {
public:
    struct Parts {
        const TractorSetup &setup;
        FarmLink &link;
        Inbox &inbox;
        RequestClient &requests;
        TractorState &state;
        ReceivedFiles &received;
        JobQueue &jobqueue;
        // Whose signals tell the rest of the agent.
        TractorInterface &tractor;
        const std::atomic<bool> &shutdown;
        ConversationMemory &memory;
    };

    explicit Conversation(Parts parts);
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    // Connects (retrying until told to stop), talks and ends; a failure is
    // logged and thrown on.
    void run();

    static std::string restart_subversion_error(double version, const std::string &summary);

private:
    void open_after_connect();
    void pass();
    // What the farm sent: only the farm's words.
    void handle(const Message &m);
    // What fell due on the scheduler or a part posted for itself.
    void handle_internal(const Message &m);
    void handle_inbox(InboxMessage m);
    void send(Message m) { farm_->send(std::move(m)); }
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

    const TractorSetup &setup_;
    const FarmSettings &settings_;
    FarmLink &link_;
    Inbox &inbox_;
    RequestClient &requests_;
    TractorState &state_;
    ReceivedFiles &received_;
    JobQueue &jobqueue_;
    TractorInterface &tractor_;
    const std::atomic<bool> &shutdown_;
    ConversationMemory &memory_;
    std::unique_ptr<FarmTalk> farm_;
    Scheduler scheduler_;
    Appointment testEnableReceiving_;
    Appointment testSending_;
    Appointment testSendingTimeout_;
    Appointment shrinkBuffers_;
    std::vector<std::unique_ptr<farmtalk::TrafficPart>> parts_;
    SendFromOutgoingFolder *sender_ = nullptr;
    // The open upload (one of parts_) and the record it was made from.
    JobUpload *upload_ = nullptr;
    attr_utils::Json uploadJob_;
    // Cancelled by the farm while held: its references go at "corralidle".
    bool uploadCancelledWhileHeld_ = false;
    bool receiverHasFolder_ = false;
    bool disconnect_ = false;
    bool logFailure_ = true;
    double goal_ = 1.0;
    double lastPass_ = 0;
    bool wokenByPair_ = true;
    // Messages the traffic parts already produced (their state has moved on)
    // that did not fit into the connections yet; they go first next time.
    std::deque<std::pair<const farmtalk::TrafficPart *, Message>> pendingPartMessages_;
    bool wasActive_ = false;
    bool endedInConnectWait_ = false;
    double lastProgressAt_ = 0;
    long long lastProgressDone_ = -1;
};

}  // namespace vantorell
