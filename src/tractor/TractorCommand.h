#pragma once
// One request carried to the farm and back.
#include "tractor/TractorInterface.h"

#include <atomic>
#include <optional>
#include <string>

namespace vantorell {

// One request carried by the conversation until its reply, its deadline or
// the tractor's end, whichever comes first, completes it.
struct TractorCommand {
    TractorCommand(Message fields, TractorInterface::RawCompletion done, double timeoutSeconds);
    std::optional<std::string> id;  // tractor thread only
    const Message outgoing_parts;
    const double timeout;   // seconds
    const double deadline;  // monotonic seconds

    // Runs the completion unless it ran already; false then.
    bool complete(FarmResult<Message> result);
    bool done() const { return completed_.load(); }

private:
    std::atomic<bool> completed_{false};
    TractorInterface::RawCompletion done_;
};

}  // namespace vantorell
