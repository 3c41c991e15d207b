#pragma once
// The receiving half of the folder-based file transfer. The farm announces a
// file ("filestatus" with size and MD5), we answer where to resume, it streams
// "filewrite" chunks, and once a file's checksum matches it goes to the
// receive callback. Files land in the incoming folder under the farm's name;
// partial files stay there and resume from their length next time.
#include "farmtalk/Concurrency.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/TrafficPart.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vantorell {

class ReceiveInIncomingFolder : public farmtalk::TrafficPart {
public:
    // (full local path, size as text, relative local path) -> a message to
    // answer instead of "fileintact", or absent. Runs on the receive thread.
    using Callback =
        std::function<std::optional<Message>(const std::string &, const std::string &, const std::string &)>;
    using LogFunction = std::function<void(std::string_view)>;
    // Posts a message to the tractor's inbox; called from the receive thread.
    using HostPoster = std::function<void(Message)>;

    static constexpr double DefaultStallSeconds = 60;
    static constexpr double QueueWaitSeconds = 15;

    // Without `recvdir` the conversation does not receive: announcements get
    // no answer. `stallSeconds` is how long an open file may go without data.
    ReceiveInIncomingFolder(FarmTalk &farm_talk, Callback callback, Scheduler &scheduler,
                            std::optional<std::string> recvdir, LogFunction log,
                            HostPoster send_message_to_host_thread, double stallSeconds = DefaultStallSeconds);
    ~ReceiveInIncomingFolder() override;
    ReceiveInIncomingFolder(const ReceiveInIncomingFolder &) = delete;
    ReceiveInIncomingFolder &operator=(const ReceiveInIncomingFolder &) = delete;

    bool process(const Message &message) override;
    bool process_internal(const Message &message) override;
    // Always empty: answers go out through the engine's posted queue.
    std::vector<Message> generate_outgoing_messages() override;
    // Whether a file is being written.
    bool is_active() const override;
    // Waits for the receive thread (it may be checksumming or unpacking).
    void close() override;

    const std::optional<std::string> &recvdir() const { return recvdir_; }
    // The wire name of the file being written, if any.
    const std::optional<std::string> &recvfname() const { return recvfname_; }

    // The relative and full local paths of a wire name; a name that is empty,
    // absolute, holds ".." or a NUL, or runs through a link beneath the
    // incoming folder throws FarmTalkReceiveError "Open error on ...".
    struct LocalPaths {
        std::string relative;
        std::string full;
    };
    LocalPaths localPaths(const std::string &wireName) const;

private:
    struct Work {
        std::string wireName;
        std::string checksum;
        long long localSize = 0;
    };

    void onFileStatus(const Message &message);
    void onFileWrite(const Message &message);
    void closeFile();
    void startThread();
    void recvthread();
    void check(const Work &work, std::vector<unsigned char> &buffer);

    FarmTalk &farm_talk;
    Callback callback;
    Scheduler &scheduler_;
    std::optional<std::string> recvdir_;
    LogFunction log_;
    HostPoster send_message_to_host_thread;

    std::thread recv_thread;
    std::mutex queueLock_;
    std::condition_variable queueReady_;
    std::deque<std::optional<Work>> recv_filestatus_queue;  // an empty entry stops the thread

    int recvfile = -1;
    std::optional<std::string> recvfname_;
    Appointment timeout_appt;
    std::atomic<bool> _is_closed{false};
};

}  // namespace vantorell
