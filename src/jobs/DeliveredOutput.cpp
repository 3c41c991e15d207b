/*
 * Keeps the current delivered-output answer in an atomic pointer, with a constant "no" object
 * standing in for null.
 */
#include "jobs/DeliveredOutput.h"

#include <atomic>

namespace vantorell {

namespace {

class NothingDelivered : public DeliveredOutput {
public:
    bool in(const std::string &) const override { return false; }
};

const NothingDelivered nothingDelivered;
std::atomic<const DeliveredOutput *> current{nullptr};

}  // namespace

const DeliveredOutput &deliveredOutput() {
    // Loaded once, so the null test and the dereference use the same pointer.
    const DeliveredOutput *d = current.load();
    return d ? *d : nothingDelivered;
}

void setDeliveredOutput(const DeliveredOutput *delivered) { current.store(delivered); }

}  // namespace vantorell
