#pragma once
// Farm-tunable settings: intervals, time-outs, limits, state lists and web
// addresses that start from built-in defaults and are refreshed from the farm
// while the agent runs. Also the farm's ports and addresses, and the refresh
// itself (`UpdateFarmSettings`).
#include "common/Error.h"
#include "common/PowerLevels.h"
#include "core/OldFarmParameters.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

struct Deployment;
class AgentState;

// A lookup of a key nobody knows, or of a value that cannot serve.
class FarmSettingsError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "FarmSettingsError"; }
};

// The dictionary. Each value is replaced whole, never changed in place, so
// every thread may read it; readers look a value up at each use.
class FarmSettings {
public:
    FarmSettings();

    bool contains(const std::string &key) const;
    // The value as stored (as received from the farm); FarmSettingsError for an unknown key.
    nlohmann::ordered_json get(const std::string &key) const;
    // Typed lookups. A value of an unusable type (the farm takes no care) is
    // logged and the built-in default serves instead.
    long long getInt(const std::string &key) const;
    double getDouble(const std::string &key) const;
    std::string getString(const std::string &key) const;
    std::vector<std::string> getStringList(const std::string &key) const;

    void set(const std::string &key, nlohmann::ordered_json value);
    std::vector<std::string> keys() const;

    // The built-in defaults (web values empty until the deployment gives them).
    static std::map<std::string, nlohmann::ordered_json> builtInDefaults();
    // Back to the built-in defaults with the deployment's web values (start-up, tests).
    void reset(const std::map<std::string, std::string> &webValues = {});

private:
    nlohmann::ordered_json fallbackFor(const std::string &key, const nlohmann::ordered_json &bad) const;

    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::ordered_json> values_;
    std::map<std::string, nlohmann::ordered_json> defaults_;
};

// The tractor's, until its pieces are handed theirs; the agent's context
// refers to it, every other part is given it.
FarmSettings &farmSettings();

// The farm's hosts: primary ones with their weights, and backups.
struct FarmAddresses {
    std::vector<std::string> urls;
    std::vector<long long> weights;
    std::vector<std::string> backupUrls;
    bool operator==(const FarmAddresses &o) const {
        return urls == o.urls && weights == o.weights && backupUrls == o.backupUrls;
    }
    bool operator!=(const FarmAddresses &o) const { return !(*this == o); }
    nlohmann::ordered_json toJson() const;
};

// The farm's TCP ports in order of preference (default 48781, 443), and its addresses.
std::vector<int> PORTS();
FarmAddresses ADDRESSES();
// Replaces PORTS as given; true when it differs from before.
bool update_farm_ports(const std::vector<int> &ports);
// Checks the farm's circuit settings object ("urls" texts, "weights" integers
// as many as "urls", "backupUrls" texts) and replaces ADDRESSES; true when any
// list changed. A faulty object is logged and refused (false).
bool update_farm_addresses(const nlohmann::ordered_json &addresses);
void setFarmAddresses(const FarmAddresses &addresses);

// Start values from the deployment: ports, addresses and web values.
void loadFarmDefaults(FarmSettings &settings, const Deployment &deployment);

using FarmParametersAnswer = std::optional<nlohmann::ordered_json>;
using OldFarmParametersAnswer = std::optional<OldFarmParameters>;

// Refreshes the farm settings at the first connection, after each
// reconnection and once a day. The tractor's requests are reached through
// `setTractor`; its answer signals go to the two slots, its reconnection
// signal to `start_refresh`.
class UpdateFarmSettings : public QObject {
    Q_OBJECT

public:
    struct TractorCalls {
        std::function<void()> request_farm_parameters;
        std::function<void()> request_old_farm_parameters;
        std::function<void()> reset_because_farm_addresses_changed;
    };

    // `globals` null: the process-wide one.
    explicit UpdateFarmSettings(FarmSettings &settings, AgentState *globals = nullptr, QObject *parent = nullptr);

    void setTractor(TractorCalls calls);
    void init();
    void disable();

    // Fires (single shot, 0 ms) each time a full refresh has ended.
    QTimer on_finished_timer;
    bool isRefreshScheduled() const { return refreshTimer_.isActive(); }

public slots:
    void start_refresh();
    void on_retrieved_farm_parameters(const vantorell::FarmParametersAnswer &parameters);
    void on_retrieved_old_farm_parameters(const vantorell::OldFarmParametersAnswer &parameters);

private:
    AgentState &globals();

    FarmSettings &settings_;
    AgentState *globals_;
    TractorCalls tractor_;
    QTimer refreshTimer_;
    bool answersConnected_ = false;
};

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::FarmParametersAnswer)
Q_DECLARE_METATYPE(vantorell::OldFarmParametersAnswer)
