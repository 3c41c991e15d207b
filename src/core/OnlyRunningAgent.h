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

    // Takes the lock for the settings folder (folders().ini), up to four
    // attempts with a one-second wait after each failed one (the fourth too):
    // a restarted agent may start before its predecessor has let go.
    void init();
    void init(platform::Platform &p, const std::string &settingsFolder);

    // Absent until init has run.
    std::optional<bool> wasSuccessful;

private:
    std::unique_ptr<platform::InstanceLock> attempt(platform::Platform &p, const std::string &settingsFolder);

    Wait wait_;
    std::unique_ptr<platform::InstanceLock> lock_;
};

// The process-wide instance.
OnlyRunningAgent &onlyRunningAgent();

}  // namespace vantorell
