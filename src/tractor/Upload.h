#pragma once
// The upload of one registered job into the farm's corral: every file is
// checksummed, offered to the farm ("corralstatus"), sent from the offset the
// farm names in chunks (gzip when the first chunk compresses well), offered
// again so the farm confirms it, and the job is closed with the failures.
// Lives on the tractor thread as one traffic part of the conversation.
#include "common/Checksum.h"
#include "common/AttrUtils.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/TrafficPart.h"
#include "jobs/JobQueue.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace vantorell {

class FarmSettings;

// An answer the upload cannot accept (unknown file, wrong moment, held
// after cancel); it ends the conversation.
class UploadError : public FarmTalkError {
public:
    using FarmTalkError::FarmTalkError;
    const char *typeName() const override { return "UploadError"; }
};

// A chunk that could not be read; an operating-system failure.
class UploadReadError : public VantorellError {
public:
    UploadReadError(const std::string &message, int error) : VantorellError(message), error_(error) {}
    int error() const { return error_; }
    const char *typeName() const override { return "UploadReadError"; }

private:
    int error_;
};

struct UploadSettings {
    int concurrentChecksums = 8;
    int concurrentStatuses = 200;
    int concurrentUploads = 4;
    long long chunkSize = 131072;
    int compressionLevel = 1;
    int compressionNeeded = 75;  // percent
    // Bytes of files handed to the checksum workers and not yet checksummed.
    // The first results come as soon as one file is read, instead of after
    // every worker has read a whole large file side by side.
    long long checksumAhead = 64LL << 20;
    // The farm's current values.
    static UploadSettings fromFarmSettings(const FarmSettings &s);
};

class JobUpload;

// Whether deleting one job folder would take files of the other: the same
// folder however written, or one inside the other.
bool jobFoldersOverlap(const std::string &a, const std::string &b);

// Sees every message an upload hands over, on the tractor thread, after the
// state change that belongs to it. Tests and the benchmark watch the wire
// with it; a slow observer slows the upload, nothing else.
using UploadObserver = std::function<void(const JobUpload &, const Message &)>;
void setUploadObserver(UploadObserver observer);

// One chunk of a file as it goes on the wire.
// (Once named _Chunk.)
struct UploadChunk {
    std::string data;      // the bytes to send, gzip or plain
    long long offset = 0;  // where in the file it was read
    size_t got = 0;        // bytes read from the file; 0 at its end
    bool gzip = false;
    std::optional<bool> compress;  // the choice for this opening, once made
};

class ChunkWorker;

// (Once named _Upload.)
class JobUpload : public farmtalk::TrafficPart {
public:
    using SendFunction = std::function<void(Message)>;

    enum class Where { Checksumming, Duplicates, ToBeConsidered, Considering, ToBeSent, Sending, Done, Errors };

    // (Once named _File.)
    struct UploadFile {
        std::string pathname;
        std::string relname;
        std::string wirename;
        long long size = 0;
        long long resumeFrom = 0;
        std::optional<std::string> checksum;
        double tlm = 0;
        std::optional<std::string> error;
        std::optional<std::string> warning;
        int fd = -1;                                 // open only while sending
        std::optional<bool> compress;                // choice of this opening
        std::deque<std::future<UploadChunk>> ahead;  // the next chunks, read and packed meanwhile
        long long nextOffset = 0;                    // where the next chunk asked for starts
        long long onFarm = 0;                        // bytes counted as held by the farm (progress)
        Where where = Where::Checksumming;
    };

    // Prepares the files and sends "corraljob" through `send`.
    JobUpload(MD5Cache &cache, const attr_utils::Json &job, const std::vector<jobqueue::FileInfo> &fileInfos,
              SendFunction send, UploadSettings settings);
    JobUpload(MD5Cache &cache, const attr_utils::Json &job, const std::vector<jobqueue::FileInfo> &fileInfos,
              FarmTalk &engine, UploadSettings settings);
    ~JobUpload() override;
    JobUpload(const JobUpload &) = delete;
    JobUpload &operator=(const JobUpload &) = delete;

    bool process(const Message &message) override;
    // At most one message: the next status, chunk or end of the job. The
    // state changes that belong to it happen in this call, so the caller asks
    // only when a connection can take the message, and must send what it got.
    std::vector<Message> generate_outgoing_messages() override;
    bool is_active() const override;
    // Checksum workers still owe results. They cannot wake the tractor's
    // wait, so the conversation looks for them again soon.
    bool awaiting_checksums() const { return !closed_ && !endSent_ && !suspended() && !paused_ && checksumming_ > 0; }
    void close() override;
    void hold();
    void cancel();

    const std::string &jobName() const { return jobName_; }
    const std::string &jobFolder() const { return jobFolder_; }
    bool deleteSourceAfterUpload() const { return deleteSource_; }
    bool endOfJobSent() const { return endSent_; }
    bool held() const { return held_; }
    bool cancelled() const { return cancelled_; }
    bool suspended() const { return held_ || cancelled_; }
    // Paused by the user: nothing goes out until resumed; the corral stays open.
    void setPaused(bool on) { paused_ = on; }
    bool paused() const { return paused_; }
    long long totalBytes() const { return totalBytes_; }
    // Bytes the farm holds or has been sent, failed files counted whole:
    // reaches totalBytes() when every file is done or failed.
    long long bytesDone() const { return std::clamp(bytesDone_, 0LL, totalBytes_); }
    // How many files are in a list.
    size_t count(Where where) const;
    // The file by its relative name, or null.
    const UploadFile *file(const std::string &relname) const;
    // The file by the name it has on the wire, or null.
    const UploadFile *fileByWireName(const std::string &wirename) const;
    // The "corralendjob" exceptions as they stand.
    std::string exceptionsJson() const;
    // The files that failed, by relative name, with why.
    std::vector<std::pair<std::string, std::string>> failedFiles() const;
    // Paths of this job whose chunks could not be read in an earlier upload of
    // it; kept by the owner across conversations. A chunk that fails to read
    // ends the conversation the first time; a second failure fails the file.
    void setReadFailures(std::set<std::string> *paths) { readFailures_ = paths; }

private:
    void fail(UploadFile &file, const std::string &error);
    void setOnFarm(UploadFile &file, long long bytes);
    void takeChecksums();
    void handToWorkers();
    UploadFile &byWireName(const Message &message, const char *what);
    void closeFile(UploadFile &file);
    void remove(std::deque<UploadFile *> &list, UploadFile *file);
    void suspend(bool cancelling);
    Message nextChunk(UploadFile &file);
    // The next chunk, or absent when the file failed for good.
    std::optional<Message> chunkOrGiveUp(UploadFile &file);
    // Hands a message to the observer, if any, and returns it.
    Message observed(Message message) const;

    MD5Cache &cache_;
    SendFunction send_;
    UploadSettings settings_;
    std::string jobName_;
    std::string jobFolder_;
    bool deleteSource_ = false;
    long long totalBytes_ = 0;
    long long bytesDone_ = 0;
    std::unique_ptr<MD5CacheThreadPool> pool_;
    std::map<std::string, std::unique_ptr<UploadFile>> files_;  // by full path
    std::map<std::string, UploadFile *> byWire_;
    std::set<std::string> checksums_;
    std::deque<UploadFile *> duplicates_, toBeConsidered_, toBeSent_, sending_;
    std::vector<UploadFile *> done_, errors_;
    size_t checksumming_ = 0, considering_ = 0;
    // Files waiting for a checksum that the workers do not have yet, newest first.
    std::deque<UploadFile *> unhanded_;
    long long handedBytes_ = 0;
    size_t handed_ = 0;
    bool endSent_ = false, held_ = false, cancelled_ = false, closed_ = false, paused_ = false;
    libdeflate_compressor *compressor_ = nullptr;
    std::vector<char> readBuffer_, packBuffer_;
    // Reads and packs a file's next chunk while this one is encrypted and sent.
    std::unique_ptr<ChunkWorker> worker_;
    std::set<std::string> *readFailures_ = nullptr;
};

}  // namespace vantorell
