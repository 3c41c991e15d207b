#include "core/FarmSettings.h"

#include "common/Vantorell.h"
#include "core/Deployment.h"
#include "core/AgentState.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

namespace vantorell {

using json = nlohmann::ordered_json;

namespace {

json stateList(std::initializer_list<const char *> states) {
    // An explicit array, so that a list without states would still be an array and not null, and
    // getStringList would accept it.
    json list = json::array();
    for (const char *s : states) list.push_back(s);
    return list;
}

// Seven punctuation marks and the control characters 1 to 31, 38 characters in all; the null
// character is left out. UpdateFarmSettings::init appends a backslash on a Mac.
std::string invalidCharacters() {
    std::string chars = "<>?|:\"*";
    for (int c = 1; c <= 31; ++c) chars += char(c);
    return chars;
}

// Values in the log as the farm would read them: texts bare, the rest as JSON.
std::string shown(const json &value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// " ABC " becomes "abc", and a text of blanks becomes empty. The casts to unsigned char are needed
// because isspace and tolower are undefined for negative char values.
std::string trimmedLower(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) out += char(std::tolower(static_cast<unsigned char>(text[i])));
    return out;
}

// Call only from inside a catch block: elsewhere current_exception() is null, and logException
// would rethrow a null pointer.
void logFailure(const char *what) {
    log(what);
    logException(std::current_exception());
}

}  // namespace

// ---------------------------------------------------------------- the dictionary

std::map<std::string, json> FarmSettings::builtInDefaults() {
    std::map<std::string, json> d;
    // Connection, transfer and upload.
    d["TractorSmallFile"] = 0;
    d["TractorConcurrentChecksums"] = 8;
    d["TractorChunkSize"] = 131072;
    d["TractorCompressionLevel"] = 1;
    d["TractorCompressionNeeded"] = 75;
    d["TractorConcurrentUploads"] = 4;
    d["TractorConcurrentStatuses"] = 200;
    d["TractorConnectionLimit"] = 4;
    d["TractorConnectionGoalModifier"] = 1.0 / 30;
    d["TractorConcurrentSmallFiles"] = 100;
    d["TractorReconnectInterval"] = 4.0;
    d["TractorPingInterval"] = 120;
    d["TractorPingTimeout"] = 60;
    d["TractorReceiveCheckInterval"] = 60;
    d["TractorReceiveCheckFileChunkSize"] = 1024;
    d["TractorReceiveCheckFileChunkCount"] = 10000;
    d["TractorBufferShrinkInterval"] = 300;
    // Background refreshes and downloads.
    d["UpdateVersionsUrl"] = "";
    d["UpdateVersionsInitialInterval"] = 90000;
    d["UpdateVersionsRepeatInterval"] = 7200000;
    d["UpdateVersionsTimeout"] = 5;
    d["UpdateNewsUrl"] = "";
    d["UpdateNewsInitialInterval"] = 10000;
    d["UpdateNewsRepeatInterval"] = 43200000;
    d["UpdateNewsTimeout"] = 5;
    d["OutputFileTrackerMaintenanceInterval"] = 86400000;
    d["PcStableUrl"] = "";
    d["PcBetaUrl"] = "";
    d["MacStableUrl"] = "";
    d["MacBetaUrl"] = "";
    d["SubversionDownloadTimeout"] = 300000;
    d["SubversionDownloadUserAgent"] = "VantorellAgent";
    d["SubversionDownloadRetryInterval"] = 7200000;
    d["SubversionMaxCount"] = 3;
    d["UpdateFarmSettingsInterval"] = 86400000;
    d["UpdateFarmSettingsTimeout"] = 10;
    d["RestartIdleTimeout"] = 1800000;
    d["RestartIdleMax"] = 64800000;
    d["PreventSleepHotUpdateInterval"] = 60000;
    d["PreventSleepColdUpdateInterval"] = 300000;
    // Job status and job actions.
    d["FarmLoadRefreshInterval"] = 10000;
    d["JobStatusHoldDuration"] = 86400;
    d["JobStatusRefreshInterval"] = 5000;
    d["JobStatusTimeout"] = 10;
    d["JobStatusStateOrder"] =
        stateList({"unsubmittable", "registering", "uploading", "uploaded", "analyzing", "GI pass", "rendering",
                   "merging", "suspended", "stitching", "downloading", "downloaded", "auto-cancelled", "cancelled"});
    d["JobStatusShowLogsDisabledStates"] =
        stateList({"unsubmittable", "registering", "uploading", "uploaded", "merging", "stitching", "downloading",
                   "downloaded", "cancelled"});
    d["JobStatusChangePowerDisabledStates"] =
        stateList({"unsubmittable", "registering", "downloaded", "auto-cancelled", "cancelled"});
    d["JobStatusChangeBudgetDisabledStates"] =
        stateList({"unsubmittable", "registering", "downloading", "downloaded", "auto-cancelled", "cancelled"});
    d["JobStatusHoldUnholdDisabledStates"] =
        stateList({"unsubmittable", "registering", "downloaded", "auto-cancelled", "cancelled"});
    d["JobStatusRedirectOutputDisabledStates"] =
        stateList({"unsubmittable", "registering", "downloaded", "auto-cancelled", "cancelled"});
    d["JobStatusResubmitDisabledStates"] =
        stateList({"registering", "uploading", "uploaded", "analyzing", "GI pass", "rendering", "merging", "suspended",
                   "stitching", "downloading", "downloaded", "auto-cancelled", "cancelled"});
    d["JobStatusCancelDisabledStates"] = stateList({"registering", "downloaded", "auto-cancelled", "cancelled"});
    // Requests to the farm (seconds).
    d["JobInitTimeout"] = 5;
    d["AdditionalJobNumberTimeout"] = 5;
    d["OkayToQuitTimeout"] = 10;
    d["UpdateFarmLoadTimeout"] = 5;
    d["CancelJobTimeout"] = 10;
    d["RedirectJobOutputTimeout"] = 10;
    d["ChangeJobPowerTimeout"] = 10;
    d["ChangeJobBudgetTimeout"] = 10;
    d["HoldUnholdJobTimeout"] = 10;
    d["GetFarmLoadTimeout"] = 10;
    d["GetSliceLogsTimeout"] = 30;
    d["GetOldFarmSettingsTimeout"] = 5;
    // Interface, text and links.
    d["JobBuilderInvalidCharacters"] = invalidCharacters();
    d["UpdateNoteAgeInterval"] = 500;
    d["UpdateSmoothSlideInterval"] = 16;
    d["SmoothSlideSpeed"] = 0.3;
    d["SupportEmailAddress"] = "";
    d["UrlTos"] = "";
    d["UrlBilling"] = "";
    d["UrlSupportPortal"] = "";
    d["UrlFacebook"] = "";
    d["UrlTwitter"] = "";
    d["UrlVimeo"] = "";
    d["UrlQtSource"] = "";
    d["UrlLgplLicense"] = "https://www.gnu.org/licenses/lgpl-3.0.html";
    return d;
}

// Fills both maps at construction, so the getters work before loadFarmDefaults has run.
FarmSettings::FarmSettings() { reset(); }

void FarmSettings::reset(const std::map<std::string, std::string> &webValues) {
    auto defaults = builtInDefaults();
    // A web value without a built-in default of the same name is dropped.
    for (const auto &[name, value] : webValues)
        if (defaults.count(name)) defaults[name] = value;
    std::lock_guard lock(mutex_);
    // Two copies are kept: set() changes only values_, while defaults_ stays as the fallback for
    // unusable values. Replacing both maps also discards whatever the farm or init() had set
    // before.
    defaults_ = defaults;
    values_ = std::move(defaults);
}

bool FarmSettings::contains(const std::string &key) const {
    std::lock_guard lock(mutex_);
    return values_.count(key) > 0;
}

json FarmSettings::get(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) throw FarmSettingsError("Unknown farm setting " + key);
    // Returned by value, so the caller works on its own copy after the lock is released.
    return it->second;
}

void FarmSettings::set(const std::string &key, json value) {
    std::lock_guard lock(mutex_);
    // Adds or replaces without checking the type; a wrong type shows up only when a typed getter
    // reads the key.
    values_[key] = std::move(value);
}

std::vector<std::string> FarmSettings::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    // The map is ordered, so the names come out sorted.
    for (const auto &kv : values_) keys.push_back(kv.first);
    return keys;
}

// Supplies the built-in default when a typed getter meets a value of the wrong type. A key that
// only the farm has added has no default, so there the lookup throws.
json FarmSettings::fallbackFor(const std::string &key, const json &bad) const {
    json fallback;
    {
        // The inner scope releases the mutex before the log line is written.
        std::lock_guard lock(mutex_);
        auto it = defaults_.find(key);
        if (it == defaults_.end())
            throw FarmSettingsError(fmt::format("Farm setting {} has an unusable value {}", key, bad.dump()));
        fallback = it->second;
    }
    // The bad value is dumped as JSON, so the text "5" appears in quotes and can be told from the
    // number 5.
    logf("Farm setting {} has an unusable value {}, using {}", key, bad.dump(), shown(fallback));
    return fallback;
}

long long FarmSettings::getInt(const std::string &key) const {
    json v = get(key);
    if (v.is_number_integer()) return v.get<long long>();
    // A fraction is rounded to the nearest integer, halves away from zero: 7.5 gives 8. Infinities
    // and NaN are excluded because llround has no usable result for them.
    if (v.is_number_float() && std::isfinite(v.get<double>())) return std::llround(v.get<double>());
    return fallbackFor(key, v).get<long long>();
}

double FarmSettings::getDouble(const std::string &key) const {
    json v = get(key);
    // Integers count as numbers too, so a farm that sends 4 for TractorReconnectInterval is read
    // as 4.0.
    if (v.is_number()) return v.get<double>();
    return fallbackFor(key, v).get<double>();
}

std::string FarmSettings::getString(const std::string &key) const {
    json v = get(key);
    if (v.is_string()) return v.get<std::string>();
    return fallbackFor(key, v).get<std::string>();
}

std::vector<std::string> FarmSettings::getStringList(const std::string &key) const {
    json v = get(key);
    // One element that is not text rejects the whole list, while an empty list is accepted as it
    // is.
    if (v.is_array() && std::all_of(v.begin(), v.end(), [](const json &e) { return e.is_string(); }))
        return v.get<std::vector<std::string>>();
    return fallbackFor(key, v).get<std::vector<std::string>>();
}

FarmSettings &farmSettings() {
    // Built on the first call; C++ makes that initialisation safe when several threads arrive at
    // once.
    static FarmSettings settings;
    return settings;
}

// ---------------------------------------------------------------- ports and addresses

namespace {

// Guards both the ports and the addresses below; the functions that hand them out return copies.
std::mutex circuitsMutex;
// In force until loadFarmDefaults or a refresh replaces them.
std::vector<int> farmPorts{48781, 443};
FarmAddresses farmAddresses;

}  // namespace

json FarmAddresses::toJson() const { return json{{"urls", urls}, {"weights", weights}, {"backupUrls", backupUrls}}; }

std::vector<int> PORTS() {
    std::lock_guard lock(circuitsMutex);
    return farmPorts;
}

FarmAddresses ADDRESSES() {
    std::lock_guard lock(circuitsMutex);
    return farmAddresses;
}

bool update_farm_ports(const std::vector<int> &ports) {
    std::lock_guard lock(circuitsMutex);
    // The comparison includes the order, so {443, 48781} against {48781, 443} counts as a change.
    // The result decides whether the tractor is reset after a refresh.
    const bool changed = ports != farmPorts;
    farmPorts = ports;
    return changed;
}

void setFarmAddresses(const FarmAddresses &addresses) {
    std::lock_guard lock(circuitsMutex);
    farmAddresses = addresses;
}

// Checks the whole shape before assigning anything, so bad data leaves the current addresses in
// place. False therefore means either refused or unchanged; in neither case is a reset needed.
bool update_farm_addresses(const json &addresses) {
    auto texts = [](const json &list) {
        return list.is_array() && std::all_of(list.begin(), list.end(), [](const json &e) { return e.is_string(); });
    };
    // The members must be known to exist first, because operator[] on a const JSON object is
    // undefined for a missing key.
    bool ok = addresses.is_object() && addresses.contains("urls") && addresses.contains("weights") &&
              addresses.contains("backupUrls");
    if (ok) {
        const json &urls = addresses["urls"];
        const json &weights = addresses["weights"];
        // Weights pair with hosts by position: three hosts with two weights are refused.
        ok = texts(urls) && texts(addresses["backupUrls"]) && weights.is_array() &&
             std::all_of(weights.begin(), weights.end(), [](const json &e) { return e.is_number_integer(); }) &&
             weights.size() == urls.size();
    }
    if (!ok) {
        logf("Tried to overwrite farm addresses with improperly formatted data: {}", addresses.dump());
        return false;
    }
    FarmAddresses next;
    next.urls = addresses["urls"].get<std::vector<std::string>>();
    next.weights = addresses["weights"].get<std::vector<long long>>();
    next.backupUrls = addresses["backupUrls"].get<std::vector<std::string>>();
    // The new value is complete by now, so the lock covers only the comparison and the swap.
    std::lock_guard lock(circuitsMutex);
    const bool changed = next != farmAddresses;
    farmAddresses = std::move(next);
    return changed;
}

void loadFarmDefaults(FarmSettings &settings, const Deployment &deployment) {
    settings.reset(deployment.web);
    update_farm_ports(deployment.farm.ports);
    FarmAddresses addresses;
    addresses.urls = deployment.farm.urls;
    addresses.weights.assign(deployment.farm.weights.begin(), deployment.farm.weights.end());
    addresses.backupUrls = deployment.farm.backupUrls;
    setFarmAddresses(addresses);
}

// ---------------------------------------------------------------- the refresh

UpdateFarmSettings::UpdateFarmSettings(FarmSettings &settings, AgentState *globals, QObject *parent)
    : QObject(parent), settings_(settings), globals_(globals) {
    qRegisterMetaType<FarmParametersAnswer>();
    qRegisterMetaType<OldFarmParametersAnswer>();
    on_finished_timer.setSingleShot(true);
    on_finished_timer.setInterval(0);
    refreshTimer_.setSingleShot(true);
    connect(&refreshTimer_, &QTimer::timeout, this, &UpdateFarmSettings::start_refresh);
}

AgentState &UpdateFarmSettings::globals() { return globals_ ? *globals_ : Globals(); }

void UpdateFarmSettings::setTractor(TractorCalls calls) { tractor_ = std::move(calls); }

void UpdateFarmSettings::init() {
    // Before any other thread reads it.
    if (globals().isMac)
        settings_.set("JobBuilderInvalidCharacters", settings_.getString("JobBuilderInvalidCharacters") + "\\");
    answersConnected_ = true;
    start_refresh();
}

void UpdateFarmSettings::disable() {
    // The reconnection trigger stays; what it starts then goes unanswered.
    if (refreshTimer_.isActive()) {
        refreshTimer_.stop();
        // A request may already be under way; clearing the flag makes both answer slots ignore
        // what still comes in, until init() sets it again.
        answersConnected_ = false;
    }
}

void UpdateFarmSettings::start_refresh() {
    try {
        if (!tractor_.request_farm_parameters) throw FarmSettingsError("no tractor to ask");
        tractor_.request_farm_parameters();
    } catch (...) {
        logFailure("Encountered an exception while requesting farm parameters");
    }
    const long long interval = settings_.getInt("UpdateFarmSettingsInterval");
    refreshTimer_.start(int(std::clamp<long long>(interval, 0, INT_MAX)));
}

void UpdateFarmSettings::on_retrieved_farm_parameters(const FarmParametersAnswer &parameters) {
    if (!answersConnected_) return;
    if (!parameters) {
        log("Failed to get new parameters from farm, running with existing data");
    } else {
        try {
            if (!parameters->is_object())
                throw FarmSettingsError("Farm parameters are not an object: " + parameters->dump());
            FarmSettings &settings = settings_;
            for (const auto &[key, value] : parameters->items()) {
                if (settings.contains(key)) {
                    json old = settings.get(key);
                    if (old != value) {
                        logf("Updating farm setting {} from {} to {}", key, shown(old), shown(value));
                        settings.set(key, value);
                    }
                } else {
                    logf("Adding farm setting {} = {}", key, shown(value));
                    settings.set(key, value);
                }
            }
            log("Successfully refreshed new farm parameters");
        } catch (...) {
            logFailure("Encountered an exception while processing requested farm parameters");
        }
    }
    try {
        if (!tractor_.request_old_farm_parameters) throw FarmSettingsError("no tractor to ask");
        tractor_.request_old_farm_parameters();
    } catch (...) {
        logFailure("Encountered an exception while requesting old farm parameters");
    }
}

void UpdateFarmSettings::on_retrieved_old_farm_parameters(const OldFarmParametersAnswer &parameters) {
    if (!answersConnected_) return;
    if (!parameters) {
        log("Did not get old farm parameters refreshed from farm");
    } else {
        try {
            AgentState &g = globals();
            const OldFarmParameters &p = *parameters;
            if (p.pricing_caveat) g.pricingCaveat = *p.pricing_caveat;
            if (p.power_levels) setPowerLevels(*p.power_levels);
            const bool portsChanged = p.ports && update_farm_ports(*p.ports);
            const bool addressesChanged = p.addresses && update_farm_addresses(*p.addresses);
            if (p.bad_emails) {
                std::set<std::string> bad;
                for (const auto &address : *p.bad_emails) bad.insert(trimmedLower(address));
                g.badEmailAddresses = std::move(bad);
            }
            if (p.render_app_full_names) g.set_latest_farm_render_app_full_names(*p.render_app_full_names);
            const bool complete =
                p.pricing_caveat && p.power_levels && p.ports && p.addresses && p.bad_emails && p.render_app_full_names;
            log(complete ? "Successfully refreshed old farm parameters"
                         : "Refreshed old farm parameters in part; the rest keep their current values");
            if (portsChanged || addressesChanged) {
                if (!tractor_.reset_because_farm_addresses_changed) throw FarmSettingsError("no tractor to reset");
                tractor_.reset_because_farm_addresses_changed();
            }
        } catch (...) {
            logFailure("Encountered an exception while processing requested old farm parameters");
        }
    }
    try {
        on_finished_timer.start();
    } catch (...) {
        logFailure("Encountered an exception while signaling farm parameter update finished timer");
    }
}

}  // namespace vantorell
