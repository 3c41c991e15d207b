#pragma once
// The single-instance lock: keeps a second agent from running for the same
// installation and user. Held for the life of the process; the OS frees it
// when the process ends.
#include "core/platform/Platform.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vantorell {

class OnlyRunningAgent {
public:
    using Wait = std::function<void(std::chrono::seconds)>;

    // The wait between attempts; sleeps the calling thread by default.
    explicit OnlyRunningAgent(Wait wait = {});

    static constexpr int Attempts = 4;

    // Takes the lock for the settings folder, up to four attempts with a
    // one-second wait after each failed one (the fourth too): a restarted
    // agent may start before its predecessor has let go. After a failed
    // attempt `runningAnswers` is asked first: a running agent that answers
    // is not on its way out, so there is nothing to wait for.
    void init(platform::Platform &p, const std::string &settingsFolder, std::function<bool()> runningAnswers = {});

    // Absent until init has run.
    std::optional<bool> wasSuccessful;
    // The lock is held by an agent that answered.
    bool runningAnswered = false;

private:
    std::unique_ptr<platform::InstanceLock> attempt(platform::Platform &p, const std::string &settingsFolder);

    Wait wait_;
    std::unique_ptr<platform::InstanceLock> lock_;
};

}  // namespace vantorell
