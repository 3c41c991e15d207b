#pragma once
// One piece of a conversation's traffic (file receiving, file sending, ...).
// The conversation offers each incoming message to its parts in turn; a part
// claims the message by returning true from `process` (the farm's messages)
// or `process_internal` (its own timed or posted ones). Between rounds it asks
// every active part for what it wants to send.
#include "farmtalk/FarmMessage.h"

#include <vector>

namespace vantorell::farmtalk {

using FarmMessage = vantorell::Message;

class TrafficPart {
public:
    virtual ~TrafficPart();
    // True when the message was this part's (it has been handled); false to
    // let the next part look at it.
    virtual bool process(const FarmMessage &message) = 0;
    // The same for a message the part scheduled or posted for itself; these
    // never come from the farm, so the farm cannot forge them.
    virtual bool process_internal(const FarmMessage &message) { return false; }
    // Messages this part wants sent now (possibly none).
    virtual std::vector<FarmMessage> generate_outgoing_messages() = 0;
    // False once the part has nothing more to do in this conversation.
    virtual bool is_active() const = 0;
    // Stops the part's threads and releases its files; safe to call twice.
    virtual void close() = 0;
};

}  // namespace vantorell::farmtalk
