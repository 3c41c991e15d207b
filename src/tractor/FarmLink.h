#pragma once
// The way to the farm: the choice of circuit and port, the port probe, and
// the opening of connections for a conversation's engine.
#include "core/FarmSettings.h"
#include "farmtalk/Crypt2.h"
#include "farmtalk/FarmTalk.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorell {

// One farm entry point and port; usable as a map key.
struct FarmAddress {
    std::string circuit;
    int port = 0;
    Address as_tuple() const { return {circuit, port}; }
    bool operator==(const FarmAddress &o) const { return circuit == o.circuit && port == o.port; }
    bool operator<(const FarmAddress &o) const { return circuit != o.circuit ? circuit < o.circuit : port < o.port; }
};

// Absent while its probe runs; written only by that probe's thread.
struct PingResult {
    std::atomic<int> state{-1};  // -1 absent, 0 false, 1 true
    std::optional<bool> was_successful() const {
        const int s = state.load();
        if (s < 0) return std::nullopt;
        return s == 1;
    }
};

// Used on the tractor thread; the looks from outside (port, ping results,
// circuits to try) may come from any thread.
class FarmLink {
public:
    struct Setup {
        std::string staticLinkKey;
        std::string farmPublicKeyPem;
        // Read afresh at each use: the farm may change them meanwhile.
        std::function<FarmAddresses()> addresses;
        std::function<std::vector<int>()> ports;
    };

    explicit FarmLink(Setup setup);
    FarmLink(const FarmLink &) = delete;
    FarmLink &operator=(const FarmLink &) = delete;

    // Every conversation starts with the initial time-out, a new key and a
    // fresh list of circuits.
    void begin_conversation();
    // Opens one more connection of the engine's conversation, probing the
    // ports first when none is chosen. Only failures with `logFailure` set
    // are logged.
    bool add_connection(FarmTalk &farm, bool logFailure);
    // Probes every port of the primary circuits, then of the backups; the
    // first that answers becomes the port.
    bool init_port();
    bool probe_group(const std::vector<std::string> &circuits, const std::vector<int> &ports);
    // After a failed conversation: another port that answered the last probe.
    void switch_port_if_feasible();
    // The next connection probes again.
    void forget_port() { port_ = 0; }

    std::optional<int> port() const;
    std::optional<FarmAddress> last_used() const { return lastUsed_; }
    std::map<FarmAddress, std::optional<bool>> ping_results() const;
    std::vector<std::string> farm_circuits_to_try() const;

    // Primary circuits repeated by weight and shuffled, the first leading,
    // then the backups shuffled.
    static std::vector<std::string> make_circuits_to_try(const FarmAddresses &addresses);

private:
    void refill_circuits_to_try();
    bool make_connection(FarmTalk &farm, bool logFailure);

    const Setup setup_;
    RsaPublicKey rsa_;
    mutable std::mutex mutex_;
    const double initialTimeout_ = 7.0;
    // Connect and probe time-out; follows the delays measured.
    double timeout_ = 7.0;
    std::vector<std::string> circuitsToTry_;
    std::optional<FarmAddress> lastUsed_;
    std::set<std::string> circuitsConnected_;
    std::map<FarmAddress, std::shared_ptr<PingResult>> pingResults_;
    std::vector<FarmAddress> pingOrder_;
    // Shared by the connections of one conversation.
    std::optional<std::string> aesKey_;
    std::atomic<int> port_{0};
};

}  // namespace vantorell
