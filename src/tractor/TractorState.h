#pragma once
// What others may look at of the tractor: whether it receives, the farm it
// talks to, the open upload, the held jobs and the output folders. Written
// by the tractor's threads, read from any thread.
#include "tractor/TractorInterface.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class TractorState {
public:
    using OutputFolders = std::map<std::string, std::string>;

    // Whether the next conversation accepts files from the farm.
    bool receiving() const { return receiving_.load(); }
    void set_receiving(bool on) { receiving_ = on; }

    // Whether the user paused the uploads; kept across conversations.
    bool uploads_paused() const { return uploadsPaused_.load(); }
    void set_uploads_paused(bool on) { uploadsPaused_ = on; }

    // The last receive failure, told to the farm while receiving is off.
    std::string frame_error() const;
    void set_frame_error(std::string error);

    // "host:port" of the farm the conversation talks to; empty while offline.
    std::string connected_farm() const;
    void set_connected_farm(std::string farm);

    // The open upload, absent when none is open.
    std::optional<UploadProgress> current_upload() const;
    void set_current_upload(std::optional<UploadProgress> upload);

    std::vector<std::string> heldjobs() const;
    void set_heldjobs(std::vector<std::string> jobs);

    // Job name to output folder, as the farm last sent them; shared, never
    // changed in place.
    std::shared_ptr<const OutputFolders> outputfolder() const;
    void set_outputfolder(std::shared_ptr<const OutputFolders> folders);

private:
    std::atomic<bool> receiving_{true};
    std::atomic<bool> uploadsPaused_{false};
    mutable std::mutex mutex_;
    std::string frameError_;
    std::string connectedFarm_;
    std::optional<UploadProgress> upload_;
    std::vector<std::string> heldJobs_;
    std::shared_ptr<const OutputFolders> outputFolders_ = std::make_shared<const OutputFolders>();
};

}  // namespace vantorell
