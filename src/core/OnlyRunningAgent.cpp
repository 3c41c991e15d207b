/*
 * Takes an OS-level lock to become the only agent, retrying while an earlier holder may be
 * exiting, and leaves the outcome in public members to read after init.
 */
#include "core/OnlyRunningAgent.h"

#include "common/Vantorell.h"

#include <thread>

namespace vantorell {

OnlyRunningAgent::OnlyRunningAgent(Wait wait) : wait_(std::move(wait)) {
    // Calling an empty std::function throws std::bad_function_call, so the default fills it in.
    if (!wait_) wait_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

std::unique_ptr<platform::InstanceLock> OnlyRunningAgent::attempt(platform::Platform &p,
                                                                  const std::string &settingsFolder) {
    // Only this branch uses the settings folder; elsewhere the fixed event name alone decides.
    if (p.isMac()) return p.tryInstanceLock(settingsFolder);
    auto event = p.createNamedEvent("Vantorell Agent");
    // An event that already existed belongs to another agent: closing our
    // handle at once leaves only the other processes keeping the name alive.
    if (!event || event->alreadyExisted()) return nullptr;
    return event;
}

void OnlyRunningAgent::init(platform::Platform &p, const std::string &settingsFolder,
                            std::function<bool()> runningAnswers) {
    for (int i = 0; i < Attempts; ++i) {
        if (auto lock = attempt(p, settingsFolder)) {
            // Moved to the member because the local pointer would destroy the lock on return.
            lock_ = std::move(lock);
            wasSuccessful = true;
            return;
        }
        if (runningAnswers && runningAnswers()) {
            runningAnswered = true;
            break;
        }
        log("Another agent holds the single-instance lock; trying again in a second");
        wait_(std::chrono::seconds(1));
    }
    // Reached after the break or after four waits; runningAnswered tells the two apart.
    wasSuccessful = false;
}

}  // namespace vantorell
