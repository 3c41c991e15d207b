// The parts of the farm interface that every tractor shares: reading replies
// off the asking threads, the blocking forms for worker threads, the log line
// of a failed request.
#include "tractor/TractorInterface.h"

#include <fmt/format.h>

namespace vantorell {

TractorInterface::TractorInterface(QObject *parent) : QObject(parent) {}

TractorInterface::~TractorInterface() = default;

WorkQueue &TractorInterface::readers() {
    std::call_once(readersMade_, [this] { readers_ = std::make_unique<WorkQueue>(1); });
    return *readers_;
}

void TractorInterface::log_failure(const std::string &keyword, const FarmError &error) {
    logf("Farm request \"{}\" failed ({}): {}", keyword, farm_error_kind_text(error.kind), error.why);
}

std::optional<JobPreregistration> TractorInterface::preregister_job() {
    auto reply = send_and_wait(request::Preregister{});
    if (!reply) return std::nullopt;
    return std::move(reply).value();
}

std::vector<std::string> TractorInterface::get_job_numbers(int count) {
    auto reply = send_and_wait(request::JobNumbers{count});
    if (!reply) return {};
    return std::move(reply).value();
}

}  // namespace vantorell
