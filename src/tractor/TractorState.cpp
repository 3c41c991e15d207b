/*
 * Guards the published state with one mutex: getters return a copy made under the lock and setters
 * replace the whole value, so a reader sees the old value or the new one. Two calls take the lock
 * twice, so values read one after the other may belong to different moments.
 */
#include "tractor/TractorState.h"

namespace vantorell {

std::string TractorState::frame_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameError_;
}

void TractorState::set_frame_error(std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    frameError_ = std::move(error);
}

std::string TractorState::connected_farm() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectedFarm_;
}

void TractorState::set_connected_farm(std::string farm) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectedFarm_ = std::move(farm);
}

std::optional<UploadProgress> TractorState::current_upload() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return upload_;
}

void TractorState::set_current_upload(std::optional<UploadProgress> upload) {
    std::lock_guard<std::mutex> lock(mutex_);
    upload_ = std::move(upload);
}

std::vector<std::string> TractorState::heldjobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldJobs_;
}

void TractorState::set_heldjobs(std::vector<std::string> jobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    heldJobs_ = std::move(jobs);
}

// Copies just the pointer: a reader's map stays valid and unchanged after the setter has published
// another.
std::shared_ptr<const TractorState::OutputFolders> TractorState::outputfolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputFolders_;
}

void TractorState::set_outputfolder(std::shared_ptr<const OutputFolders> folders) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputFolders_ = std::move(folders);
}

}  // namespace vantorell
