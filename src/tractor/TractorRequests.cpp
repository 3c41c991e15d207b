// Requests to the farm: on the wire through the inbox, completed by the reply,
// the deadline or the tractor's end.
#include "common/Vantorell.h"
#include "tractor/Tractor.h"

#include <fmt/format.h>

namespace vantorell {

double Tractor::fixed_timeout(double seconds) const {
    if (setup().timeoutOverride) {
        const auto override_ = setup().timeoutOverride();
        if (override_ && *override_ != 0) return *override_;
    }
    return seconds;
}

double Tractor::request_timeout(const char *setting) const { return fixed_timeout(farmSettings().getDouble(setting)); }

request::CurrentJobs Tractor::job_list_request() const {
    request::CurrentJobs r;
    if (setup().jobStatusFinishedTimeout) r.finishedWithinSeconds = setup().jobStatusFinishedTimeout();
    return r;
}

void Tractor::send_raw(RawRequest request, RawCompletion done) {
    if (request.keyword() == "jobredirect2") {
        // A redirected job may be the one whose output was held back.
        done = [this, done = std::move(done)](FarmResult<Message> reply) {
            if (reply.ok() && !reply.value().empty() && reply.value()[0] == "ok")
                _send_to_thread_and_wake_it(inbox::JustRedirectedJob{});
            done(std::move(reply));
        };
    }
    // Not running, the tractor may not even have its setup: answer at once.
    double timeout_ = 0;
    std::string unsendable;
    if (!threadRunning_ || shutdown) {
        unsendable = "the agent is not connected to the farm";
    } else {
        try {
            timeout_ = request.timeoutSetting ? request_timeout(request.timeoutSetting)
                                              : fixed_timeout(request.fixedTimeout);
        } catch (const std::exception &e) {
            unsendable = e.what();
        }
    }
    auto command = std::make_shared<TractorCommand>(std::move(request.fields), std::move(done), timeout_);
    if (!unsendable.empty()) {
        command->complete(FarmError{FarmError::Kind::NoAnswer, unsendable});
        return;
    }
    deadlines_.add(command);
    _send_to_thread_and_wake_it(inbox::SendCommand{command});
}

}  // namespace vantorell
