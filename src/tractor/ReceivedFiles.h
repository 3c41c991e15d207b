#pragma once
// What the tractor does with a file the farm delivered whole and checked:
// output archives go into their job's output folder, agent builds into the
// versions folder, a tech-support request packs an archive for the farm.
#include "farmtalk/FarmTalk.h"
#include "tractor/TractorInterface.h"
#include "tractor/TractorState.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vantorell {

struct Subversion;

class ReceivedFiles {
public:
    struct Setup {
        std::string versionsFolder;
        std::string settingsFolder;
        std::string outgoingFolder;
        // Joins an installed build to the registry; unset: not recorded.
        std::function<void(const Subversion &)> addSubversion;
    };
    // What the rest of the agent hears of, from the receive thread.
    struct Events {
        std::function<void(bool now, double version)> shouldRestart;
        // Once per job and run: its output cannot be received.
        std::function<void(const std::string &job)> undeliverable;
        std::function<void(const TextList &paths)> delivered;
    };

    // The output folders come from `state`, as the farm last sent them.
    ReceivedFiles(Setup setup, const TractorState &state, Events events);

    // A file received whole and checked (receive thread, one at a time).
    // Absent, or what the receiver answers instead of "fileintact"
    // ("frameerror" stays local).
    std::optional<Message> receive_callback(const std::string &path, const std::string &size,
                                            const std::string &relative);

private:
    const Setup setup_;
    const TractorState &state_;
    const Events events_;
    std::mutex mutex_;
    // Jobs whose refused output the log and the user were told of, once each.
    std::set<std::string> toldUndeliverable_;
};

}  // namespace vantorell
