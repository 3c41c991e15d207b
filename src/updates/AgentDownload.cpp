/*
 * Keeps the agent up to date: a single timer drives a version check, the download of a chosen
 * build, the download of its signature, and then verification and unpacking on a worker thread.
 * Each step ends by starting the next one or by arming the timer for another check or a retry. The
 * pointer chosen_ marks the build being worked on and stays set through retries until the next
 * timer run clears it. Network answers and the worker's result are handled on the object's own
 * thread, and generation_ tells a current unpacking from an abandoned one.
 */
#include "updates/AgentDownload.h"

#include "common/Vantorell.h"
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/platform/Platform.h"
#include "common/CkZip.h"
#include "core/WorkQueue.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QPointer>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace vantorell {

namespace {

// Brings a setting into the range an int timer interval can hold: -5 becomes 0, which fires at
// once, and 3000000000 becomes INT_MAX instead of wrapping to a negative number.
int intervalSetting(const FarmSettings &farm, const char *key) {
    return int(std::clamp<long long>(farm.getInt(key), 0, INT_MAX));
}

}  // namespace

// The order of the tests matters. With stable 5 and beta 6, a local 4 takes the stable build, a
// local 5.5 is already past stable and so gets the beta without asking, and a local 5 reaches the
// third test, where the beta is only offered. A local 6 or above needs nothing.
VersionDecision decide_version(double local, double stable, double beta) {
    if (local < stable) return VersionDecision::downloadStable;
    if (stable < local && local < beta) return VersionDecision::downloadBeta;
    if (local < beta) return VersionDecision::offerBeta;
    return VersionDecision::nothing;
}

// Accepts a JSON number or a string that is a number through to its last character, so "12.5"
// gives 12.5 while "12.5b" and an empty string give nothing.
std::optional<double> version_number_from_json(const nlohmann::json &value) {
    double n;
    if (value.is_number()) {
        n = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text.empty()) return std::nullopt;
        char *end = nullptr;
        n = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // strtod also reads words such as "inf" and "nan"; these must not reach decide_version, whose
    // comparisons need ordinary numbers.
    if (!std::isfinite(n)) return std::nullopt;
    return n;
}

// Returns true only when the key parses, is an Ed25519 key and the signature matches all of the
// data. Every failure along the way, including a malformed key, counts as a mismatch.
bool verify_update_signature(const std::string &data, const std::string &signature, const std::string &publicKeyPem) {
    // The BIO reads straight from the string's memory without copying it, so publicKeyPem has to
    // outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPem.data(), int(publicKeyPem.size())),
                                                  &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    // Ed25519 hashes by itself: no digest, one-shot verification.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL reports a mismatch as 0 and may report other errors as negative values, so the
    // result is compared with 1 and not merely tested for being nonzero.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
}

// Picks one message by priority: an installed build hides a chosen one, which hides a beta offer,
// which hides the result of the last check. The chosen build stays set while a retry is waiting,
// so the downloading text remains up during that wait. Before the first check has finished, with
// nothing else to report, the text is empty.
UpdateStatus update_status(const Versions &registry, VersionCheck check, const Version *chosen,
                           const std::optional<Subversion> &installed, bool newerBetaOnOffer) {
    auto text = [](const Version &v) { return v.string ? *v.string : numberToString(v.number.value_or(0)); };
    UpdateStatus s;
    if (installed) {
        s.text = fmt::format("Version {} is installed and starts when the agent restarts.<p>",
                             numberToString(installed->number));
        s.offerRestart = true;
    } else if (chosen) {
        s.text = fmt::format("Downloading version {}...<p>", text(*chosen));
    } else if (newerBetaOnOffer) {
        s.text = fmt::format("Beta version {} is available.<p>", text(registry.beta));
        s.offerBeta = true;
    } else if (check == VersionCheck::failed) {
        s.text = "The latest versions are unavailable right now; the agent checks again later.<p>";
    } else if (check == VersionCheck::succeeded) {
        s.text = "This is the latest version.<p>";
    }
    return s;
}

AgentDownload::AgentDownload(Versions &registry, const FarmSettings &farmSettings, std::shared_ptr<Clock> clock,
                             QObject *parent)
    : QObject(parent),
      registry_(registry),
      farmSettings_(farmSettings),
      clock_(std::move(clock)),
      timer_(clock_->timer([this] { underGuard([this] { onTimer(); }); })) {}

AgentDownload::~AgentDownload() = default;

// Starts the timer only when there is a versions folder that can be written to; otherwise active_
// is left alone and no check is scheduled.
void AgentDownload::init() {
    platform::Platform &p = platform::current();
    const std::string &folder = folders().versions;
    if (folder.empty()) {
        log("Foregoing the upgrade process since there is no versions folder");
        return;
    }
    // Asked by writing: permission bits do not tell for every user or file system.
    const std::string probe = p.joinPath(folder, ".write_test");
    const bool writable = p.writeFile(probe, "") && p.removeFile(probe);
    if (!writable) {
        log("Foregoing the upgrade process since the agent does not have write access to the versions folder");
        return;
    }
    active_ = true;
    timer_->start(intervalSetting(farmSettings_, "UpdateVersionsInitialInterval"));
}

// A beta that is already chosen is no longer on offer, even while its download waits for a retry.
bool AgentDownload::isNewerBetaAvailable() const {
    return registry_.isNewerBetaAvailable() && !chosen_ && !isRequestPending();
}

// Throws unless a beta is on offer and no build is chosen, downloading or unpacking. A running
// version check does not stand in the way, since chooseAndFire drops it.
void AgentDownload::startBetaSubversionDownload() {
    if (!registry_.isNewerBetaAvailable() || chosen_ || downloadRequest_ || signatureRequest_ || installing_)
        throw AgentDownloadError("No newer beta is on offer");
    // Remembered beyond this attempt: a retry clears chosen_ and checks again, and this flag then
    // turns the offer back into a download.
    did_user_instigate_beta_install = true;
    chooseAndFire(registry_.beta);
}

// Stops the timer and drops the requests and the held archive. The worker cannot be interrupted,
// so only its result is discarded: an unpacking started as generation 3 finds generation_ at 4 and
// installFinished returns at once.
void AgentDownload::disable() {
    active_ = false;
    ++generation_;  // an unpacking under way is dropped when it ends
    installing_ = false;
    timer_->stop();
    forget(versionRequest_);
    forget(downloadRequest_);
    forget(signatureRequest_);
    archive_.reset();
}

// Disconnects first so that no late answer arrives, then gives up ownership so that the unique_ptr
// does not delete the request itself. The pointer is null afterwards, and calling this on a null
// one does nothing.
void AgentDownload::forget(std::unique_ptr<GetRequest> &request) {
    if (!request) return;
    request->disconnect(this);
    // It may be the sender of the signal being handled.
    request.release()->deleteLater();
}

// Decides the next step from chosen_ and retrying_: a freshly chosen build is downloaded, a build
// whose attempt failed is dropped in favour of a new version check, and with nothing chosen a
// routine check starts.
void AgentDownload::onTimer() {
    if (!active_) return;
    if (chosen_ && !retrying_) {
        startDownload();
        return;
    }
    if (chosen_) {
        // The farm may have withdrawn that version or offered a newer one
        // since it was chosen.
        logf("Reading the version data again before retrying subversion {}", *chosen_->string);
        chosen_ = nullptr;
    }
    retrying_ = false;
    startVersionCheck();
}

// Keeps a pointer into the registry instead of a copy, so the entry must not change while it is
// chosen; onVersionResponse returns early in that case. The download starts from onTimer, not from
// here, and retrying_ has to be false for onTimer to take that path.
void AgentDownload::chooseAndFire(Version &version) {
    chosen_ = &version;
    retrying_ = false;
    // A pending check is replaced; its answer no longer matters.
    forget(versionRequest_);
    active_ = true;
    timer_->start(0);
}

void AgentDownload::armCheck() { timer_->start(intervalSetting(farmSettings_, "UpdateVersionsRepeatInterval")); }

// Leaves chosen_ set, so that onTimer can tell a retry from a routine check and no beta is offered
// in the meantime.
void AgentDownload::armRetry() {
    retrying_ = true;
    timer_->start(intervalSetting(farmSettings_, "SubversionDownloadRetryInterval"));
}

// ---------------------------------------------------------------- version check

void AgentDownload::startVersionCheck() {
    log("Starting a version check");
    RequestOptions options;
    options.timeout = farmSettings_.getDouble("UpdateVersionsTimeout");
    forget(versionRequest_);
    versionRequest_ = std::make_unique<GetRequest>(farmSettings_.getString("UpdateVersionsUrl"), options);
    connect(versionRequest_.get(), &GetRequest::onResponse, this,
            [this](GetResponse response) { underGuard([&] { onVersionResponse(response); }); });
}

// Needs both the stable and the beta number for this platform. If either is missing or unreadable
// the check counts as failed and the registry keeps its earlier numbers.
void AgentDownload::onVersionResponse(GetResponse response) {
    forget(versionRequest_);
    if (!active_ || chosen_) return;

    std::optional<double> stable, beta;
    if (response) {
        if (auto doc = response->json(); doc && doc->is_object()) {
            const std::string platform = platformName(platform::current());
            auto s = doc->find("latestStable" + platform);
            auto b = doc->find("latestBeta" + platform);
            if (s != doc->end() && b != doc->end()) {
                stable = version_number_from_json(*s);
                beta = version_number_from_json(*b);
            }
        }
    }
    if (!stable || !beta) {
        log("Failed to pull version data from JSON. Waiting to check version again.");
        versionCheck_ = VersionCheck::failed;
        armCheck();
        return;
    }
    versionCheck_ = VersionCheck::succeeded;
    // Stored before the decision, because chooseAndFire points chosen_ at one of these entries and
    // the download reads its number, text and address from there.
    registry_.stable.setNumber(*stable);
    registry_.beta.setNumber(*beta);
    const double local = registry_.localNumber;
    logf("Updated versions: local {}, stable {}, beta {}", numberToString(local), *registry_.stable.string,
         *registry_.beta.string);

    switch (decide_version(local, *stable, *beta)) {
    case VersionDecision::downloadStable:
        logf("Found newer stable subversion {} to download", *registry_.stable.string);
        chooseAndFire(registry_.stable);
        break;
    case VersionDecision::downloadBeta:
        logf("Found newer beta subversion {} to download", *registry_.beta.string);
        chooseAndFire(registry_.beta);
        break;
    case VersionDecision::offerBeta:
        if (did_user_instigate_beta_install) {
            // The user asked for the beta before a retry: still wanted.
            logf("Found newer beta subversion {} to download", *registry_.beta.string);
            chooseAndFire(registry_.beta);
            break;
        }
        logf("Found newer beta version {}. Waiting to check again", *registry_.beta.string);
        // Armed before the signal: a directly connected slot may call startBetaSubversionDownload,
        // whose immediate timer start has to be the last one.
        armCheck();
        emit onNewBeta();
        break;
    case VersionDecision::nothing:
        log("No newer version. Waiting to check again");
        armCheck();
        break;
    }
}

// ---------------------------------------------------------------- download and install

void AgentDownload::startDownload() {
    const std::string &version = *chosen_->string;
    std::optional<std::string> key;
    try {
        key = deployment().updatePublicKey;
    } catch (const DeploymentError &) {
    }
    if (!key) {
        // Nothing could prove the build is the maker's.
        logf(
            "No update signing key is configured, so subversion {} cannot be installed. "
            "Waiting to download subversion again",
            version);
        armRetry();
        return;
    }
    logf("Starting to download subversion {}", version);
    RequestOptions options;
    options.timeout = farmSettings_.getDouble("SubversionDownloadTimeout");
    options.headers.emplace_back("User-Agent", farmSettings_.getString("SubversionDownloadUserAgent"));
    forget(downloadRequest_);
    archive_.reset();
    downloadRequest_ = std::make_unique<GetRequest>(chosen_->downloadUrl, options);
    connect(downloadRequest_.get(), &GetRequest::onResponse, this,
            [this](GetResponse response) { underGuard([&] { onArchiveResponse(response); }); });
}

// Holds on to the archive in archive_ while the signature is fetched from the same address with
// ".sig" appended. Nothing is written to disk yet.
void AgentDownload::onArchiveResponse(GetResponse response) {
    forget(downloadRequest_);
    if (!active_ || !chosen_) return;
    const std::string &version = *chosen_->string;
    if (!response || !response->ok()) {
        logf("Subversion {} download failed. Waiting to download subversion again", version);
        armRetry();
        return;
    }
    logf("Subversion {} download finished", version);
    archive_ = response;
    RequestOptions options;
    options.timeout = farmSettings_.getDouble("SubversionDownloadTimeout");
    options.headers.emplace_back("User-Agent", farmSettings_.getString("SubversionDownloadUserAgent"));
    forget(signatureRequest_);
    signatureRequest_ = std::make_unique<GetRequest>(chosen_->downloadUrl + ".sig", options);
    connect(signatureRequest_.get(), &GetRequest::onResponse, this,
            [this](GetResponse response) { underGuard([&] { onSignatureResponse(response); }); });
}

void AgentDownload::onSignatureResponse(GetResponse response) {
    forget(signatureRequest_);
    // Taken out of the member first, so that no return below leaves the large archive held there.
    GetResponse archive = std::move(archive_);
    archive_.reset();
    if (!active_ || !chosen_ || !archive) return;
    const std::string &version = *chosen_->string;
    std::optional<std::string> key;
    try {
        key = deployment().updatePublicKey;
    } catch (const DeploymentError &) {
    }
    if (!response || !response->ok() || !key) {
        logf("Subversion {} has no valid signature. Waiting to download subversion again", version);
        armRetry();
        return;
    }
    // Checking and unpacking an archive of a hundred megabytes takes
    // seconds: never on the GUI thread, which serves the window and the
    // control channel meanwhile.
    auto job = std::make_shared<UnpackJob>();
    job->archive = archive;
    job->signature = response->body;
    job->key = *key;
    job->version = version;
    job->number = *chosen_->number;
    // Compares addresses, not numbers, as chosen_ points at the registry entry itself.
    job->type = chosen_ == &registry_.beta ? BuildType::beta : BuildType::stable;
    job->versionsFolder = folders().versions;
    installing_ = true;
    // The worker's result counts only while generation_ still has this value.
    const unsigned generation = ++generation_;
    // The object may be destroyed while the worker runs; the pointer is then null, and it is
    // tested back on the main thread before use.
    QPointer<AgentDownload> self(this);
    WorkQueue::shared().run([job, self, generation] {
        auto outcome = std::make_shared<const UnpackOutcome>(unpack(*job));
        postToMainThread([self, generation, outcome] {
            if (self) underGuard([&] { self->installFinished(generation, *outcome); });
        });
    });
}

// Runs on the worker thread and reports failure as text instead of throwing for the cases it
// foresees. The signature is checked before a byte reaches the disk, and the build takes its final
// folder name only after passing every check, so a failed attempt before that point leaves an
// already installed folder of that name as it was.
AgentDownload::UnpackOutcome AgentDownload::unpack(const UnpackJob &job) {
    namespace fs = std::filesystem;
    platform::Platform &p = platform::current();
    const std::string &version = job.version;
    const auto fail = [](std::string text) { return UnpackOutcome{std::nullopt, std::move(text)}; };
    if (!verify_update_signature(job.archive->body, job.signature, job.key)) {
        return fail(fmt::format("Subversion {} has no valid signature. Waiting to download subversion again", version));
    }
    const BuildType type = job.type;
    const std::string name = subversionFolderName(p, job.number, type);
    const std::string folder = p.joinPath(job.versionsFolder, name);

    // Everything is built in here and the rest removed with it, whatever fails.
    QTemporaryDir work(QString::fromStdString(p.joinPath(job.versionsFolder, name + ".unpacking-XXXXXX")));
    // The folder lies inside the versions folder so that the final rename stays on one file
    // system, where a directory can be moved in one step.
    if (!work.isValid()) {
        return fail(fmt::format("Unable to write subversion zip {} to \"{}\". Waiting to download subversion again",
                                version, job.versionsFolder));
    }
    const std::string workFolder = work.path().toStdString();
    const std::string archive = p.joinPath(workFolder, name + ".zip");
    const std::string unpacked = p.joinPath(workFolder, name);

    if (!p.writeFile(archive, job.archive->body)) {
        return fail(fmt::format("Unable to write subversion zip {} to \"{}\". Waiting to download subversion again",
                                version, archive));
    }
    try {
        if (!p.makeDirs(unpacked)) throw ckzip::ZipError("Cannot create \"" + unpacked + "\"");
        ckzip::unzip(archive, unpacked);
        // A build without its program would be restarted into and fail.
        const std::string program = actual_executable_pathname(Subversion(job.number, type, unpacked), p);
        if (!p.exists(program) || p.isDir(program))
            throw ckzip::ZipError("The archive holds no program \"" + program + "\"");
        // The signature covers the bytes, not which version they are: an older
        // signed archive must not install under a newer number.
        const std::optional<BuildVersion> built = input_build_version_file(unpacked, p);
        // With 5 chosen, a correctly signed archive of build 4 is refused here, as is a beta where
        // a stable build was chosen or an archive whose version cannot be read.
        if (!built || shortNumber(built->number) != shortNumber(job.number) || built->build_type != type)
            throw ckzip::ZipError(fmt::format("The archive is build {}, not the chosen {}",
                                              built ? built->toString() : std::string("of unknown version"),
                                              BuildVersion(job.number, type).toString()));
    } catch (const ckzip::ZipError &) {
        // The precise cause goes to the log here; the caller gets the general message.
        logException(std::current_exception());
        return fail(fmt::format("Unable to unzip subversion {} to \"{}\". Waiting to download subversion again",
                                version, folder));
    }
    p.removeFile(archive);

    // On a Mac the correction has to come first, since the test for an executable program looks at
    // its result.
    if ((p.isMac() && !correct_mac_subversion_after_unzip(unpacked, p)) ||
        !p.isExecutableFile(actual_executable_pathname(Subversion(job.number, type, unpacked), p))) {
        return fail("Unable to make inner executable files actually executable. Waiting to download subversion again");
    }

    std::error_code ec;
    // A rename cannot replace a directory that still has contents, so an earlier copy is removed
    // first. If that fails, ec is set by hand, which skips the rename and reports through the same
    // branch.
    if (p.exists(folder) && !p.removeTree(folder)) ec = std::make_error_code(std::errc::directory_not_empty);
    if (!ec) fs::rename(unpacked, folder, ec);
    if (ec) {
        return fail(fmt::format("Unable to move subversion {} into \"{}\": {}. Waiting to download subversion again",
                                version, folder, ec.message()));
    }
    // Names the final folder, because the temporary one is deleted when work goes out of scope.
    return {Subversion(job.number, type, folder), {}};
}

// Registers a finished build, or arms a retry if unpacking failed. After a success chosen_ stays
// set and the timer is not started again, so this path schedules no further checks.
void AgentDownload::installFinished(unsigned generation, const UnpackOutcome &outcome) {
    // Must come before installing_ is cleared, as a newer unpacking may be running and the flag
    // would then belong to it.
    if (generation != generation_) return;  // disabled meanwhile
    installing_ = false;
    if (!active_ || !chosen_) return;
    const std::optional<Subversion> &installed = outcome.installed;
    if (!installed) {
        log(outcome.failure);
        armRetry();
        return;
    }
    // Installing into the same folder again replaces the old entry instead of listing that path
    // twice.
    registry_.subversions.erase(std::remove_if(registry_.subversions.begin(), registry_.subversions.end(),
                                               [&](const Subversion &s) { return s.path == installed->path; }),
                                registry_.subversions.end());
    registry_.subversions.push_back(*installed);
    registry_.sort_subversions();
    installed_ = *installed;
    logf("Finished installing new subversion {} to \"{}\"", *chosen_->string, installed->path);
    // Emitted last, so that listeners find the registry sorted and installed_ already set.
    emit onNewInstall();
}

}  // namespace vantorell
