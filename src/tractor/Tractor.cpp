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

// ---- setup -------------------------------------------------------------------

TractorSetup TractorSetup::fromAgent(Versions &versions) {
    TractorSetup s;
    const Deployment &d = deployment();
    s.farmPublicKeyPem = d.farmPublicKey;
    s.staticLinkKey = d.staticLinkKey;
    s.farmSettings = &vantorell::farmSettings();
    s.farmPorts = PORTS;
    s.farmAddresses = ADDRESSES;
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
                         [this](const char *setting) { return settings().getDouble(setting); },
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
    if (!setup().farmSettings || !setup().farmPorts || !setup().farmAddresses)
        throw std::logic_error("tractor started without the farm's settings");
    if (!link_)
        link_ = std::make_unique<FarmLink>(
            FarmLink::Setup{setup().staticLinkKey, setup().farmPublicKeyPem, setup().farmAddresses, setup().farmPorts});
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

std::optional<int> Tractor::port() const { return link_ ? link_->port() : std::nullopt; }

std::map<FarmAddress, std::optional<bool>> Tractor::ping_results() const {
    return link_ ? link_->ping_results() : std::map<FarmAddress, std::optional<bool>>{};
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
        if (requests_.idle() && inbox_.empty()) inbox_.wait(settings().getDouble("TractorReconnectInterval"));
    }
    requests_.completeLeft();
    jobqueue->close();
    jobqueue.reset();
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
