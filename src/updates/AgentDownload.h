#pragma once
// Looks on the maker's web server for newer builds of the agent, downloads
// the chosen one and installs it as a subversion beside the base installation.
//
// An installed build is code the agent will run, so an archive is installed
// only with a valid Ed25519 signature: the raw 64-byte signature is fetched
// from the archive's address with ".sig" appended and checked against the
// deployment's "updatePublicKey" before anything is unpacked. Without that
// key no build is installed. Unpacking happens in a temporary folder inside
// the versions folder that is renamed into place only when complete.
#include "common/Error.h"
#include "core/Clock.h"
#include "updates/QRequests.h"
#include "updates/Versions.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

namespace vantorell {

class FarmSettings;

class AgentDownloadError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "AgentDownloadError"; }
};

// What a version check leads to.
enum class VersionDecision {
    downloadStable,  // L < S
    downloadBeta,    // S < L < B: the user already follows the beta line
    offerBeta,       // L < B: only offered
    nothing,
};
// First match wins, in the order above.
VersionDecision decide_version(double local, double stable, double beta);

// A number as the version data gives it: a JSON number, or a text that reads
// wholly as a finite number.
std::optional<double> version_number_from_json(const nlohmann::json &value);

// True when `signature` is a valid Ed25519 signature of `data` by the public
// key in `publicKeyPem`. A key of another kind, or one that does not parse,
// verifies nothing.
bool verify_update_signature(const std::string &data, const std::string &signature, const std::string &publicKeyPem);

// How the last version check went.
enum class VersionCheck {
    notYet,  // none has answered yet
    failed,  // no answer within its time-out, or an unreadable document
    succeeded,
};

// What the about box says about updates, and what it offers.
struct UpdateStatus {
    std::string text;           // rich text, empty when there is nothing to say
    bool offerBeta = false;     // a newer beta can be downloaded
    bool offerRestart = false;  // an installed build waits for a restart
};
// `chosen`: the version being fetched; `installed`: the build installed in
// this run, waiting for the restart.
UpdateStatus update_status(const Versions &registry, VersionCheck check, const Version *chosen,
                           const std::optional<Subversion> &installed, bool newerBetaOnOffer);

class AgentDownload : public QObject {
    Q_OBJECT

public:
    // Installed builds join `registry`, which outlives this.
    AgentDownload(Versions &registry, const FarmSettings &farmSettings,
                  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(), QObject *parent = nullptr);
    ~AgentDownload() override;

    bool did_user_instigate_beta_install = false;

    // Once, after the first farm-settings refresh.
    void init();
    // A newer beta exists, nothing is chosen and no request is running.
    bool isNewerBetaAvailable() const;
    // The user asked for the beta; only while a newer beta is known and no
    // download is chosen. A version check under way is replaced.
    void startBetaSubversionDownload();
    // Shutdown: stops the timer and drops the late answer of a running request.
    void disable();

    // The version being fetched, once chosen.
    const Version *chosenVersion() const { return chosen_; }
    bool isRequestPending() const { return versionRequest_ || downloadRequest_ || signatureRequest_ || installing_; }
    const ClockTimer &timer() const { return *timer_; }
    VersionCheck versionCheck() const { return versionCheck_; }
    // The build installed in this run, until the agent restarts into it.
    const std::optional<Subversion> &installed() const { return installed_; }
    // A check under way does not withdraw a beta already on offer.
    UpdateStatus status() const {
        return update_status(
            registry_, versionCheck_, chosen_, installed_,
            registry_.isNewerBetaAvailable() && !chosen_ && !downloadRequest_ && !signatureRequest_ && !installing_);
    }

signals:
    void onNewBeta();
    void onNewInstall();

private:
    void onTimer();
    void startVersionCheck();
    void onVersionResponse(GetResponse response);
    void startDownload();
    void onArchiveResponse(GetResponse response);
    void onSignatureResponse(GetResponse response);
    // What the worker needs to check and unpack an archive.
    struct UnpackJob {
        GetResponse archive;
        std::string signature, key, version, versionsFolder;
        double number = 0;
        BuildType type = BuildType::stable;
    };
    // The installed build, or the log line that says why there is none.
    struct UnpackOutcome {
        std::optional<Subversion> installed;
        std::string failure;
    };
    // On a worker thread: checks the signature, unpacks and moves the build
    // into place.
    static UnpackOutcome unpack(const UnpackJob &job);
    // Back on the GUI thread with the worker's outcome.
    void installFinished(unsigned generation, const UnpackOutcome &outcome);
    void chooseAndFire(Version &version);
    void armCheck();
    void armRetry();
    void forget(std::unique_ptr<GetRequest> &request);

    Versions &registry_;
    const FarmSettings &farmSettings_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<ClockTimer> timer_;
    Version *chosen_ = nullptr;
    std::unique_ptr<GetRequest> versionRequest_;
    std::unique_ptr<GetRequest> downloadRequest_;
    std::unique_ptr<GetRequest> signatureRequest_;
    GetResponse archive_;  // held while its signature is fetched
    bool active_ = false;
    bool retrying_ = false;    // the next attempt reads the version data first
    bool installing_ = false;  // an archive is being checked and unpacked
    unsigned generation_ = 0;  // which unpacking's outcome is still wanted
    VersionCheck versionCheck_ = VersionCheck::notYet;
    std::optional<Subversion> installed_;
};

}  // namespace vantorell
