#pragma once
// The tractor thread's inbox: what other threads hand it, and the wake-up
// pair that interrupts its waits.
#include "farmtalk/FarmTalk.h"
#include "tractor/TractorCommand.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace vantorell {

// What other threads ask of the tractor thread. These never travel as words,
// so nothing the farm sends can be taken for one of them.
namespace inbox {
struct SendCommand {
    std::shared_ptr<TractorCommand> command;
};
struct RegisterUnregisteredJobs {};
struct JustRedirectedJob {};
struct ResetBecauseFarmAddressesChanged {};
// Job data stops (or goes on) going out; everything else still talks.
struct PauseUploads {
    bool paused = true;
};
// A traffic part's note to itself from one of its own threads.
struct PartNotice {
    Message fields;
};
}  // namespace inbox
using InboxMessage = std::variant<inbox::SendCommand, inbox::RegisterUnregisteredJobs, inbox::JustRedirectedJob,
                                  inbox::ResetBecauseFarmAddressesChanged, inbox::PauseUploads, inbox::PartNotice>;

// Any thread posts; the tractor thread takes. Posts made while the pair is
// closed wait in the queue for the next start.
class Inbox {
public:
    Inbox() = default;
    Inbox(const Inbox &) = delete;
    Inbox &operator=(const Inbox &) = delete;

    // Makes the wake-up pair if there is none.
    void open();
    // Closes and forgets the pair; only when the tractor thread has ended.
    void close();
    // Wakes whoever waits on the pair.
    void wake();

    void post(InboxMessage message);
    std::optional<InboxMessage> pop();
    bool empty() const;
    // Takes the requests still waiting, leaving the rest.
    std::vector<std::shared_ptr<TractorCommand>> takeCommands();

    // Tractor thread: waits up to `seconds` for a wake-up; true when woken,
    // the notifications drained.
    bool wait(double seconds);
    // Tractor thread: the pair the engine's waits watch, and the draining
    // after one was interrupted by it.
    SocketPair *pair() { return pair_.get(); }
    void clearNotifications();

private:
    // Request threads may post at any time: the pair is made, used from
    // outside and closed only under the lock.
    mutable std::mutex mutex_;
    std::deque<InboxMessage> messages_;
    std::unique_ptr<SocketPair> pair_;
};

}  // namespace vantorell
