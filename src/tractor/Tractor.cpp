// The tractor thread: its outer loop, the inbox, the port probe, the choice
// of circuit and the opening of connections.
#include "tractor/Tractor.h"

#include "common/Vantorell.h"
#include "core/Deployment.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "jobs/JobQueue.h"
#include "tractor/TractorReceive.h"
#include "updates/Versions.h"

#include <QSysInfo>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <poll.h>
#include <random>

namespace vantorell {

namespace {

std::mt19937_64 &rng() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

}  // namespace

// ---- setup -------------------------------------------------------------------

TractorSetup TractorSetup::fromAgent(Versions &versions) {
    TractorSetup s;
    const Deployment &d = deployment();
    s.farmPublicKeyPem = d.farmPublicKey;
    s.staticLinkKey = d.staticLinkKey;
    s.incomingFolder = folders().incoming;
    s.outgoingFolder = folders().outgoing;
    s.jobQueueFolder = folders().ini;
    s.versionsFolder = folders().versions;
    s.settingsFolder = folders().ini;
    s.addSubversion = add_subversion_on_gui_thread(versions);
    s.agentGuid = [] { return Globals().agentGuid(); };
    s.version = versions.localFullString;
    s.platformJson = nlohmann::ordered_json{{"system", QSysInfo::kernelType().toStdString()},
                                            {"node", platform::current().hostName()},
                                            {"release", QSysInfo::kernelVersion().toStdString()},
                                            {"version", QSysInfo::prettyProductName().toStdString()},
                                            {"machine", QSysInfo::currentCpuArchitecture().toStdString()},
                                            {"processor", ""}};
    s.setOnline = [](bool on) { Globals().setIsOnline(on); };
    // The GUI thread owns the list; the tractor reads the copy it publishes.
    s.installedSubversions = [&versions] {
        std::vector<double> out;
        for (const auto &sv : versions.published_subversions()) out.push_back(sv.number);
        return out;
    };
    s.subversionSummary = [&versions] { return Versions::subversion_summary(versions.published_subversions()); };
    s.runOffline = [] { return iniSettings().run_offline(); };
    s.timeoutOverride = [] { return iniSettings().timeout(); };
    s.jobStatusFinishedTimeout = [] { return iniSettings().jobStatusFinishedTimeout(); };
    return s;
}

// ---- Tractor -----------------------------------------------------------------

static void registerTypes() {
    static const bool done = [] {
        qRegisterMetaType<JobsAnswer>("vantorell::JobsAnswer");
        qRegisterMetaType<JobListAnswer>("vantorell::JobListAnswer");
        qRegisterMetaType<LeftOutFiles>("vantorell::LeftOutFiles");
        qRegisterMetaType<TextList>("vantorell::TextList");
        qRegisterMetaType<nlohmann::ordered_json>("nlohmann::ordered_json");
        qRegisterMetaType<FarmParametersAnswer>("vantorell::FarmParametersAnswer");
        qRegisterMetaType<OldFarmParametersAnswer>("vantorell::OldFarmParametersAnswer");
        return true;
    }();
    (void)done;
}

Tractor::Tractor(QObject *parent)
    : TractorInterface(parent),
      requests_(inbox_, {[this] { return threadRunning_ && !shutdown; },
                         [this](const char *setting) { return farmSettings().getDouble(setting); },
                         [this] { return setup().timeoutOverride ? setup().timeoutOverride() : std::nullopt; }}) {
    registerTypes();
    outputfolder_ = std::make_shared<const std::map<std::string, std::string>>();
}

Tractor::Tractor(TractorSetup setup, QObject *parent) : Tractor(parent) { setup_ = std::move(setup); }

Tractor::Tractor(std::function<TractorSetup()> makeSetup, QObject *parent) : Tractor(parent) {
    makeSetup_ = std::move(makeSetup);
}

Tractor::~Tractor() {
    if (thread.joinable()) {
        start_stopping();
        join();
    }
    requests_.stop();
}

const TractorSetup &Tractor::setup() const {
    if (!setup_) setup_ = makeSetup_();
    return *setup_;
}

bool Tractor::is_running() const { return threadRunning_.load(); }

void Tractor::start() {
    const std::string guid = setup().agentGuid ? setup().agentGuid() : std::string();
    if (guid.empty()) throw std::logic_error("tractor started without an agent identifier");
    shutdown = false;
    inbox_.open();
    if (thread.joinable() && threadRunning_) {
        inbox_.wake();
        return;
    }
    if (thread.joinable()) thread.join();  // ended by itself (a failure escaped)
    if (setup().runOffline && setup().runOffline()) return;
    if (!rsa) rsa = RsaPublicKey::fromPem(setup().farmPublicKeyPem);
    threadRunning_ = true;
    thread = std::thread([this] {
        threadId_ = std::this_thread::get_id();
        // Sealing and sending an upload is bulk work too: the window comes
        // first when both want a core.
        platform::current().lowerThreadPriority();
        try {
            guarded([this] { _tractor(); });
        } catch (...) {
            // Logged by the guard; the agent stays offline.
        }
        threadRunning_ = false;
    });
}

void Tractor::start_stopping() {
    shutdown = true;
    inbox_.wake();
}

void Tractor::join() {
    if (thread.joinable()) thread.join();
    threadRunning_ = false;
    inbox_.close();
}

void Tractor::reset_because_farm_addresses_changed() {
    send_to_thread_and_wake_it(inbox::ResetBecauseFarmAddressesChanged{});
}

void TractorInterface::set_socks_proxy(const std::string &address, int port, const std::string &username,
                                       const std::string &password) {
    SocksProxy::set({address, port, username, password});
}

void Tractor::pickup_new_job() { send_to_thread_and_wake_it(inbox::RegisterUnregisteredJobs{}); }

void Tractor::send_to_thread_and_wake_it(InboxMessage message) { inbox_.post(std::move(message)); }

void Tractor::send_raw(RawRequest request, RawCompletion done) { requests_.send(std::move(request), std::move(done)); }

request::CurrentJobs Tractor::job_list_request() const {
    request::CurrentJobs r;
    if (setup().jobStatusFinishedTimeout) r.finishedWithinSeconds = setup().jobStatusFinishedTimeout();
    return r;
}

std::shared_ptr<const std::map<std::string, std::string>> Tractor::outputfolder() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return outputfolder_;
}

std::vector<std::string> Tractor::heldjobs() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return heldjobs_;
}

std::optional<UploadProgress> Tractor::current_upload() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return upload_progress_;
}

std::string Tractor::connected_farm() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return connected_farm_;
}

std::string Tractor::frame_error() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return frame_error_;
}

std::map<FarmAddress, std::optional<bool>> Tractor::ping_results() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::map<FarmAddress, std::optional<bool>> out;
    for (const auto &[a, r] : ping_results_) out[a] = r->was_successful();
    return out;
}

std::vector<std::string> Tractor::farm_circuits_to_try() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return farm_circuits_to_try_;
}

// ---- the outer loop ----------------------------------------------------------

void Tractor::_tractor() {
    jobqueue = std::make_unique<JobQueue>(setup().jobQueueFolder);
    requests_.clear();
    while (!shutdown) {
        const double started = monotonic();
        try {
            _connect_and_talk();
        } catch (...) {
            // Already logged by the conversation.
        }
        if (shutdown) break;
        const double lasted = monotonic() - started;
        if (lasted < 1.0) std::this_thread::sleep_for(std::chrono::duration<double>(1.0 - lasted));
        requests_.dropCompleted();
        if (requests_.idle() && inbox_.empty()) inbox_.wait(farmSettings().getDouble("TractorReconnectInterval"));
    }
    requests_.completeLeft();
    jobqueue->close();
    jobqueue.reset();
}

// ---- circuits and ports ------------------------------------------------------

std::vector<std::string> Tractor::make_circuits_to_try(const FarmAddresses &addresses) {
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

void Tractor::refill_circuits_to_try() {
    auto list = make_circuits_to_try(ADDRESSES());
    std::lock_guard<std::mutex> lock(stateMutex_);
    farm_circuits_to_try_ = std::move(list);
}

bool Tractor::_add_connection(bool log_failure) {
    const FarmAddresses addresses = ADDRESSES();
    if (!port()) {
        init_port();
        if (!port()) {
            if (log_failure) log("Unable to establish a functional port");
            return false;
        }
    }
    if (farm->connections() == 0 || !aeskey) aeskey = new_conversation_key();
    if (farm->connections() == 0) farm_circuits_connected.clear();
    const auto avoidBackups = [&] {
        const bool primaryConnected = std::any_of(addresses.urls.begin(), addresses.urls.end(),
                                                  [&](const auto &u) { return farm_circuits_connected.count(u) > 0; });
        if (!primaryConnected) return;
        std::lock_guard<std::mutex> lock(stateMutex_);
        farm_circuits_to_try_.erase(std::remove_if(farm_circuits_to_try_.begin(), farm_circuits_to_try_.end(),
                                                   [&](const std::string &c) {
                                                       return std::find(addresses.urls.begin(), addresses.urls.end(),
                                                                        c) == addresses.urls.end();
                                                   }),
                                    farm_circuits_to_try_.end());
    };
    avoidBackups();
    if (farm_circuits_to_try().empty()) {
        refill_circuits_to_try();
        avoidBackups();
    }
    if (farm_circuits_to_try().empty()) {
        if (log_failure) log("No farm circuits to connect to");
        return false;
    }
    return make_connection(log_failure);
}

bool Tractor::init_port() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ping_results_.clear();
        ping_order_.clear();
    }
    const FarmAddresses addresses = ADDRESSES();
    const std::vector<int> ports = PORTS();
    if (probe_group(addresses.urls, ports)) return true;
    return probe_group(addresses.backupUrls, ports);
}

namespace {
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

bool Tractor::probe_group(const std::vector<std::string> &circuits, const std::vector<int> &ports) {
    auto queue = std::make_shared<ProbeQueue>();
    const double started = monotonic();
    const double waitFor = timeout;
    const std::string key = setup().staticLinkKey;
    int count = 0;
    for (const auto &circuit : circuits) {
        for (int p : ports) {
            FarmAddress address{circuit, p};
            auto result = std::make_shared<PingResult>();
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                ping_results_[address] = result;
                ping_order_.push_back(address);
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
        timeout = monotonic() - started + 2.0;
        logf("Chose port {}", answered->port);
        port_ = answered->port;
        return true;
    }
    return false;
}

bool Tractor::make_connection(bool log_failure) {
    PendingSocket socket = make_socket();
    std::string circuit;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        circuit = farm_circuits_to_try_.front();
        farm_circuits_to_try_.erase(farm_circuits_to_try_.begin());
    }
    FarmAddress address{circuit, *port()};
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto it = ping_results_.find(address);
        if (it != ping_results_.end() && it->second->was_successful() == false) {
            for (const auto &candidate : ping_order_) {
                if (candidate.circuit != circuit) continue;
                if (ping_results_[candidate]->was_successful() == true) {
                    address = candidate;
                    break;
                }
            }
        }
    }
    int fd = -1;
    const double started = monotonic();
    try {
        fd = socket.connect(address.as_tuple(), timeout);
    } catch (const SocketError &e) {
        if (log_failure) logf("Unable to connect to ('{}', {}): {}", address.circuit, address.port, e.what());
        return false;
    }
    timeout = monotonic() - started + 2.0;
    auto connection = std::make_unique<FarmConnection>(fd, address.as_tuple());
    connection->setupSender(*aeskey, encrypted_key_text(*rsa, *aeskey));
    farm->add_connection(std::move(connection));
    farm_circuits_connected.insert(address.circuit);
    farm_address_last_used = address;
    return true;
}

void Tractor::switch_port_if_feasible() {
    std::vector<int> others;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (const auto &[a, r] : ping_results_)
            if (r->was_successful() == true && a.port != port_.load() &&
                std::find(others.begin(), others.end(), a.port) == others.end())
                others.push_back(a.port);
    }
    if (others.empty()) return;
    const int chosen = others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng())];
    logf("Switching port from {} to {}", port_.load(), chosen);
    port_ = chosen;
}

// ---- the tractor's hook to the settings refresh -------------------------------

void connect_tractor_and_farm_settings(TractorInterface &t, UpdateFarmSettings &u) {
    // The refresh ends with each answer: it is given even when asking failed.
    u.setTractor({[&t, &u] {
                      t.send(request::FarmParameters{}, &u, [&u](FarmResult<nlohmann::ordered_json> r) {
                          u.on_retrieved_farm_parameters(r ? FarmParametersAnswer(std::move(r).value()) : std::nullopt);
                      });
                  },
                  [&t, &u] {
                      t.send(request::OldFarmParameters{}, &u, [&u](FarmResult<OldFarmParameters> r) {
                          u.on_retrieved_old_farm_parameters(r ? OldFarmParametersAnswer(std::move(r).value())
                                                               : std::nullopt);
                      });
                  },
                  [&t] { t.reset_because_farm_addresses_changed(); }});
    QObject::connect(&t, &TractorInterface::on_reconnected, &u, &UpdateFarmSettings::start_refresh,
                     Qt::QueuedConnection);
}

}  // namespace vantorell
