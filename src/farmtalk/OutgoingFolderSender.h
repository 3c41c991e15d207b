#pragma once
// The sending half of the folder-based file transfer: every file put in the
// outgoing folder is announced with its size and MD5, sent from the offset
// the farm asks for, announced again so the farm can confirm it, and deleted
// here once the farm has it intact. Names beginning with "." are left alone,
// so a file is written under a dot name and renamed when complete.
#include "farmtalk/Concurrency.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/TrafficPart.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {

class SendFromOutgoingFolder : public farmtalk::TrafficPart {
public:
    // Reports: ("filesent", relative path, size) once the farm confirmed a
    // file; ("bytessent", full path, bytes of the pass) when a pass ends.
    using ReportFunction = std::function<void(const std::string &kind, const std::string &name, long long count)>;
    using LogFunction = std::function<void(std::string_view)>;

    static constexpr size_t SmallChunk = 131072;
    static constexpr size_t LargeChunk = 1048576;
    // Average send rate (bytes per second) from which the large chunks are used.
    static constexpr long long LargeChunkRate = 1048576;

    struct Timing {
        double scanInterval = 5;     // least time between folder scans
        double writeTimeout = 30;    // no chunk drawn for this long ends the conversation
        double statusTimeout = 300;  // no answer to an announcement for this long ends it
        double deleteRetryPause = 1;
        int deleteAttempts = 10;
    };

    SendFromOutgoingFolder(FarmTalk &farm_talk, ReportFunction callback, Scheduler &scheduler, std::string senddir,
                           LogFunction log, Timing timing);
    SendFromOutgoingFolder(FarmTalk &farm_talk, ReportFunction callback, Scheduler &scheduler, std::string senddir,
                           LogFunction log)
        : SendFromOutgoingFolder(farm_talk, std::move(callback), scheduler, std::move(senddir), std::move(log),
                                 Timing{}) {}
    ~SendFromOutgoingFolder() override;
    SendFromOutgoingFolder(const SendFromOutgoingFolder &) = delete;
    SendFromOutgoingFolder &operator=(const SendFromOutgoingFolder &) = delete;

    // Replaces the names of the jobs the farm holds; a file is held when one
    // of them occurs anywhere in its path.
    void hold(std::vector<std::string> jobNames);
    const std::vector<std::string> &holdjobs() const { return holdjobs_; }

    bool process(const Message &message) override;
    bool process_internal(const Message &message) override;
    // The announcements due now and at most one file chunk. Call again while
    // the connections can take more: each call yields the next chunk, and
    // nothing is lost when the caller stops asking.
    std::vector<Message> generate_outgoing_messages() override;
    // Whether a file is announced or being sent.
    bool is_active() const override;
    void close() override;

    // The relative paths in each list, for the log and tests.
    std::vector<std::string> waiting() const;
    std::vector<std::string> announced() const;
    std::vector<std::string> inFlight() const;

    struct File;

private:
    using FilePtr = std::shared_ptr<File>;

    void scan();
    void walk(const std::string &folder, std::vector<FilePtr> &found);
    bool held(const std::string &path) const;
    bool listed(const std::string &path) const;
    FilePtr takeConsidered(const std::string &relpath);
    void closeFile(File &file);
    void startChecksum(const FilePtr &file);
    void deleteSentFile(const File &file);

    FarmTalk &farm_talk;
    ReportFunction callback;
    Scheduler &scheduler_;
    std::string senddir;
    LogFunction log_;
    Timing timing_;

    std::deque<FilePtr> toBeConsidered;
    std::deque<FilePtr> considering;
    std::deque<FilePtr> sending;
    size_t sending_limit = 1;
    double last_senddir_scan = 0;
    bool scannedOnce_ = false;
    std::vector<std::string> holdjobs_;
    Appointment write_timeout;
    bool closed_ = false;
};

}  // namespace vantorell
