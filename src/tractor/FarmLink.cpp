#include "tractor/FarmLink.h"

#include "common/Vantorell.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

namespace vantorell {

namespace {

std::mt19937_64 &rng() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

// What the probe threads of one group hand back; shared so that late threads
// outlive the group.
struct ProbeQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::optional<FarmAddress>> entries;
    void put(std::optional<FarmAddress> a) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(std::move(a));
        }
        cv.notify_all();
    }
    std::optional<FarmAddress> take() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !entries.empty(); });
        auto a = std::move(entries.front());
        entries.pop_front();
        return a;
    }
};

}  // namespace

FarmLink::FarmLink(Setup setup) : setup_(std::move(setup)), rsa_(RsaPublicKey::fromPem(setup_.farmPublicKeyPem)) {}

void FarmLink::begin_conversation() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        circuitsToTry_.clear();
    }
    timeout_ = initialTimeout_;
    aesKey_.reset();
}

std::optional<int> FarmLink::port() const {
    const int p = port_.load();
    return p ? std::optional<int>(p) : std::nullopt;
}

std::map<FarmAddress, std::optional<bool>> FarmLink::ping_results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<FarmAddress, std::optional<bool>> out;
    for (const auto &[a, r] : pingResults_) out[a] = r->was_successful();
    return out;
}

std::vector<std::string> FarmLink::farm_circuits_to_try() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return circuitsToTry_;
}

std::vector<std::string> FarmLink::make_circuits_to_try(const FarmAddresses &addresses) {
    std::vector<std::string> primary;
    for (size_t i = 0; i < addresses.urls.size(); ++i) {
        const long long w = i < addresses.weights.size() ? addresses.weights[i] : 0;
        for (long long k = 0; k < w; ++k) primary.push_back(addresses.urls[i]);
    }
    std::shuffle(primary.begin(), primary.end(), rng());
    // Rotate so that the first primary circuit leads; a first circuit of
    // weight 0 is not in the list and there is nothing to rotate to.
    if (!addresses.urls.empty()) {
        auto it = std::find(primary.begin(), primary.end(), addresses.urls.front());
        if (it != primary.end()) std::rotate(primary.begin(), it, primary.end());
    }
    std::vector<std::string> backups = addresses.backupUrls;
    std::shuffle(backups.begin(), backups.end(), rng());
    primary.insert(primary.end(), backups.begin(), backups.end());
    return primary;
}

void FarmLink::refill_circuits_to_try() {
    auto list = make_circuits_to_try(setup_.addresses());
    std::lock_guard<std::mutex> lock(mutex_);
    circuitsToTry_ = std::move(list);
}

bool FarmLink::add_connection(FarmTalk &farm, bool logFailure) {
    const FarmAddresses addresses = setup_.addresses();
    if (!port()) {
        init_port();
        if (!port()) {
            if (logFailure) log("Unable to establish a functional port");
            return false;
        }
    }
    if (farm.connections() == 0 || !aesKey_) aesKey_ = new_conversation_key();
    if (farm.connections() == 0) circuitsConnected_.clear();
    const auto avoidBackups = [&] {
        const bool primaryConnected = std::any_of(addresses.urls.begin(), addresses.urls.end(),
                                                  [&](const auto &u) { return circuitsConnected_.count(u) > 0; });
        if (!primaryConnected) return;
        std::lock_guard<std::mutex> lock(mutex_);
        circuitsToTry_.erase(std::remove_if(circuitsToTry_.begin(), circuitsToTry_.end(),
                                            [&](const std::string &c) {
                                                return std::find(addresses.urls.begin(), addresses.urls.end(), c) ==
                                                       addresses.urls.end();
                                            }),
                             circuitsToTry_.end());
    };
    avoidBackups();
    if (farm_circuits_to_try().empty()) {
        refill_circuits_to_try();
        avoidBackups();
    }
    if (farm_circuits_to_try().empty()) {
        if (logFailure) log("No farm circuits to connect to");
        return false;
    }
    return make_connection(farm, logFailure);
}

bool FarmLink::init_port() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pingResults_.clear();
        pingOrder_.clear();
    }
    const FarmAddresses addresses = setup_.addresses();
    const std::vector<int> ports = setup_.ports();
    if (probe_group(addresses.urls, ports)) return true;
    return probe_group(addresses.backupUrls, ports);
}

bool FarmLink::probe_group(const std::vector<std::string> &circuits, const std::vector<int> &ports) {
    auto queue = std::make_shared<ProbeQueue>();
    const double started = monotonic();
    const double waitFor = timeout_;
    const std::string key = setup_.staticLinkKey;
    int count = 0;
    for (const auto &circuit : circuits) {
        for (int p : ports) {
            FarmAddress address{circuit, p};
            auto result = std::make_shared<PingResult>();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pingResults_[address] = result;
                pingOrder_.push_back(address);
            }
            ++count;
            std::thread([queue, result, address, key, waitFor] {
                bool ok = false;
                try {
                    FarmCommand command(key, std::nullopt, address.as_tuple(), waitFor, {}, true, 1);
                    const auto reply = command.response({"ping"}, waitFor);
                    ok = reply && !reply->empty() && (*reply)[0] == "pong";
                    command.close();
                } catch (...) {
                    ok = false;
                }
                result->state = ok ? 1 : 0;
                queue->put(ok ? std::optional<FarmAddress>(address) : std::nullopt);
            }).detach();
        }
    }
    for (int i = 0; i < count; ++i) {
        const auto answered = queue->take();
        if (!answered) continue;
        timeout_ = monotonic() - started + 2.0;
        logf("Chose port {}", answered->port);
        port_ = answered->port;
        return true;
    }
    return false;
}

bool FarmLink::make_connection(FarmTalk &farm, bool logFailure) {
    PendingSocket socket = make_socket();
    std::string circuit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        circuit = circuitsToTry_.front();
        circuitsToTry_.erase(circuitsToTry_.begin());
    }
    FarmAddress address{circuit, *port()};
    {
        // A circuit that did not answer on the chosen port may have answered
        // on another.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pingResults_.find(address);
        if (it != pingResults_.end() && it->second->was_successful() == false) {
            for (const auto &candidate : pingOrder_) {
                if (candidate.circuit != circuit) continue;
                if (pingResults_[candidate]->was_successful() == true) {
                    address = candidate;
                    break;
                }
            }
        }
    }
    int fd = -1;
    const double started = monotonic();
    try {
        fd = socket.connect(address.as_tuple(), timeout_);
    } catch (const SocketError &e) {
        if (logFailure) logf("Unable to connect to ('{}', {}): {}", address.circuit, address.port, e.what());
        return false;
    }
    timeout_ = monotonic() - started + 2.0;
    auto connection = std::make_unique<FarmConnection>(fd, address.as_tuple());
    connection->setupSender(*aesKey_, encrypted_key_text(rsa_, *aesKey_));
    farm.add_connection(std::move(connection));
    circuitsConnected_.insert(address.circuit);
    lastUsed_ = address;
    return true;
}

void FarmLink::switch_port_if_feasible() {
    std::vector<int> others;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &[a, r] : pingResults_)
            if (r->was_successful() == true && a.port != port_.load() &&
                std::find(others.begin(), others.end(), a.port) == others.end())
                others.push_back(a.port);
    }
    if (others.empty()) return;
    const int chosen = others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng())];
    logf("Switching port from {} to {}", port_.load(), chosen);
    port_ = chosen;
}

}  // namespace vantorell
