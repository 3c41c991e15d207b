#pragma once
// The tractor's requests: each gets its time-out and deadline, waits in the
// inbox for the tractor thread, goes on the wire under an id and completes
// exactly once, by its reply, its deadline or the tractor's end.
#include "tractor/Inbox.h"
#include "tractor/RequestDeadlines.h"
#include "tractor/TractorInterface.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class RequestClient {
public:
    struct Setup {
        // Whether the tractor thread runs and is not stopping.
        std::function<bool()> canSend;
        // A time-out setting's value, in seconds.
        std::function<double(const char *)> setting;
        // The local override of every time-out; absent or 0: none.
        std::function<std::optional<double>()> timeoutOverride;
    };

    RequestClient(Inbox &inbox, Setup setup);
    RequestClient(const RequestClient &) = delete;
    RequestClient &operator=(const RequestClient &) = delete;

    // Any thread. Never blocks.
    void send(RawRequest request, TractorInterface::RawCompletion done);
    double timeoutFor(const RawRequest &request) const;

    // ---- tractor thread ----
    // What goes on the wire for a request taken from the inbox; absent when
    // it completed meanwhile.
    std::optional<Message> carry(const std::shared_ptr<TractorCommand> &command);
    // Completes the request of a reply; false when none waits under that id
    // (it timed out, was answered already, or the tractor is ending).
    bool answer(const std::string &id, Message fields);
    // The requests still waiting, as they go on the wire again in a new
    // conversation.
    std::vector<Message> resend() const;
    void dropCompleted();
    bool idle() const { return inFlight_.empty(); }
    void clear() { inFlight_.clear(); }
    // Completes what is in flight and what still waits in the inbox.
    void completeLeft();

    // Completes what waits for a deadline and ends the deadlines' thread.
    void stop() { deadlines_.stop(); }

private:
    double fixedTimeout(double seconds) const;

    Inbox &inbox_;
    Setup setup_;
    std::vector<std::shared_ptr<TractorCommand>> inFlight_;
    long long lastId_ = 0;
    RequestDeadlines deadlines_;
};

}  // namespace vantorell
