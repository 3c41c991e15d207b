#include "tractor/TractorCommand.h"

#include "common/Vantorell.h"
#include "farmtalk/FarmTalk.h"

#include <algorithm>

namespace vantorell {

TractorCommand::TractorCommand(Message fields, TractorInterface::RawCompletion done, double timeoutSeconds)
    : outgoing_parts(std::move(fields)),
      timeout(timeoutSeconds),
      deadline(monotonic() + std::max(0.0, timeoutSeconds)),
      done_(std::move(done)) {}

bool TractorCommand::complete(FarmResult<Message> result) {
    if (completed_.exchange(true)) return false;
    // Only the one completing thread gets here.
    auto done = std::move(done_);
    try {
        done(std::move(result));
    } catch (...) {
        logException(std::current_exception());
    }
    return true;
}

}  // namespace vantorell
