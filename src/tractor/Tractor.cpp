// The tractor thread and its outer loop, and the wiring of the pieces.
#include "tractor/Tractor.h"

#include "common/Vantorell.h"
#include "core/platform/Platform.h"
#include "jobs/JobQueue.h"
#include "tractor/TechSupport.h"

#include <chrono>

namespace vantorell {

static void registerTypes() {
    // Qt needs these types registered by name to carry them as arguments of queued signals. The
    // static initializer runs once, however many tractors are made.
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
      requests_(inbox_, {[this] { return threadRunning_ && !shutdown_; },
                         [this](const char *setting) { return settings().getDouble(setting); },
                         [this] { return setup().timeoutOverride ? setup().timeoutOverride() : std::nullopt; }}) {
    registerTypes();
}

Tractor::Tractor(TractorSetup setup, QObject *parent) : Tractor(parent) { setup_ = std::move(setup); }

Tractor::Tractor(std::function<TractorSetup()> makeSetup, QObject *parent) : Tractor(parent) {
    makeSetup_ = std::move(makeSetup);
}

Tractor::~Tractor() {
    if (thread_.joinable()) {
        start_stopping();
        join();
    }
    requests_.stop();
}

const TractorSetup &Tractor::setup() const {
    // Made once and then kept. start() asks for it before it creates the thread, so the tractor
    // thread finds it ready.
    if (!setup_) setup_ = makeSetup_();
    return *setup_;
}

bool Tractor::is_running() const { return threadRunning_.load(); }

void Tractor::start() {
    const std::string guid = setup().agentGuid ? setup().agentGuid() : std::string();
    if (guid.empty()) throw std::logic_error("tractor started without an agent identifier");
    shutdown_ = false;
    inbox_.open();
    if (thread_.joinable() && threadRunning_) {
        inbox_.wake();
        return;
    }
    if (thread_.joinable()) thread_.join();  // ended by itself (a failure escaped)
    if (setup().runOffline && setup().runOffline()) return;
    if (!setup().farmSettings || !setup().farmPorts || !setup().farmAddresses)
        throw std::logic_error("tractor started without the farm's settings");
    if (!link_)
        link_ = std::make_unique<FarmLink>(
            FarmLink::Setup{setup().staticLinkKey, setup().farmPublicKeyPem, setup().farmAddresses, setup().farmPorts});
    if (!received_)
        received_ = std::make_unique<ReceivedFiles>(
            ReceivedFiles::Setup{setup().versionsFolder, setup().settingsFolder, setup().outgoingFolder,
                                 setup().addSubversion},
            state_,
            ReceivedFiles::Events{
                [this](bool now, double version) { emit on_should_restart(now, version); },
                [this](const std::string &job) { emit on_undeliverable_output(QString::fromStdString(job)); },
                [this](const TextList &paths) { emit on_delivered_output(paths); }});
    threadRunning_ = true;
    thread_ = std::thread([this] {
        threadId_ = std::this_thread::get_id();
        // Sealing and sending an upload is bulk work too: the window comes
        // first when both want a core.
        platform::current().lowerThreadPriority();
        try {
            guarded([this] { run(); });
        } catch (...) {
            // Logged by the guard; the agent stays offline.
        }
        threadRunning_ = false;
    });
}

void Tractor::start_stopping() {
    shutdown_ = true;
    inbox_.wake();
}

void Tractor::join() {
    if (thread_.joinable()) thread_.join();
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

void Tractor::pause_uploads(bool paused) {
    state_.set_uploads_paused(paused);
    send_to_thread_and_wake_it(inbox::PauseUploads{paused});
}

void Tractor::pickup_new_job() { send_to_thread_and_wake_it(inbox::RegisterUnregisteredJobs{}); }

void Tractor::send_to_thread_and_wake_it(InboxMessage message) { inbox_.post(std::move(message)); }

void Tractor::send_raw(RawRequest request, RawCompletion done) { requests_.send(std::move(request), std::move(done)); }

request::CurrentJobs Tractor::job_list_request() const {
    request::CurrentJobs r;
    if (setup().jobStatusFinishedTimeout) r.finishedWithinSeconds = setup().jobStatusFinishedTimeout();
    return r;
}

bool Tractor::make_tech_support_zip_in_outgoing_folder() {
    return make_tech_support_zip(setup().settingsFolder, setup().outgoingFolder);
}

std::optional<int> Tractor::port() const { return link_ ? link_->port() : std::nullopt; }

std::map<FarmAddress, std::optional<bool>> Tractor::ping_results() const {
    return link_ ? link_->ping_results() : std::map<FarmAddress, std::optional<bool>>{};
}

// ---- the outer loop ----------------------------------------------------------

void Tractor::run() {
    jobqueue_ = std::make_unique<JobQueue>(setup().jobQueueFolder);
    requests_.clear();
    while (!shutdown_) {
        const double started = monotonic();
        try {
            Conversation(
                {setup(), *link_, inbox_, requests_, state_, *received_, *jobqueue_, *this, shutdown_, memory_})
                .run();
        } catch (...) {
            // Already logged by the conversation.
        }
        if (shutdown_) break;
        const double lasted = monotonic() - started;
        if (lasted < 1.0) std::this_thread::sleep_for(std::chrono::duration<double>(1.0 - lasted));
        requests_.dropCompleted();
        if (requests_.idle() && inbox_.empty()) inbox_.wait(settings().getDouble("TractorReconnectInterval"));
    }
    requests_.completeLeft();
    jobqueue_->close();
    jobqueue_.reset();
}

// ---- the tractor's hook to the settings refresh -------------------------------

void connect_tractor_and_farm_settings(TractorInterface &t, UpdateFarmSettings &u) {
    // The refresh ends with each answer: it is given even when asking failed.
    u.setTractor({[&t, &u] {
                      // These callbacks hold references to both objects, so the tractor and the
                      // refresh must outlive the hook.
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
    // Queued, so the refresh starts in the event loop of its own thread even when the signal comes
    // from the tractor thread.
    QObject::connect(&t, &TractorInterface::on_reconnected, &u, &UpdateFarmSettings::start_refresh,
                     Qt::QueuedConnection);
}

}  // namespace vantorell
