#pragma once
// "Is this file output the farm already delivered?", as an interface: the
// folder analysis leaves such files out of an upload. The tractor's output
// file tracker answers it; without one nothing counts as delivered, which is
// also what a tracker that was never started answers.
#include <string>

namespace vantorell {

class DeliveredOutput {
public:
    virtual ~DeliveredOutput() = default;
    // True when the path is a delivered file. Safe from any thread.
    virtual bool in(const std::string &path) const = 0;
};

}  // namespace vantorell
