#pragma once
// What a tractor needs from the rest of the agent.
#include "core/FarmSettings.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/TrafficPart.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class AgentState;
class Versions;
struct Subversion;

// `fromAgent` takes it from the deployment, the folders, the settings, and
// the agent state and versions given.
struct TractorSetup {
    std::string farmPublicKeyPem;
    std::string staticLinkKey;
    // The farm-tunable settings, and the farm's ports and circuits: read at
    // each use, the farm may change them meanwhile.
    const FarmSettings *farmSettings = nullptr;
    std::function<std::vector<int>()> farmPorts;
    std::function<FarmAddresses()> farmAddresses;
    std::string incomingFolder;
    std::string outgoingFolder;
    std::string jobQueueFolder;
    std::function<std::string()> agentGuid;  // wire form
    std::string version;                     // "PC 4.11"
    nlohmann::ordered_json platformJson;
    std::function<void(bool)> setOnline;
    // Installed subversion numbers and their summary ("4.12 beta, ...").
    std::function<std::vector<double>()> installedSubversions;
    std::function<std::string()> subversionSummary;
    std::function<bool()> runOffline;
    std::function<std::optional<double>()> timeoutOverride;
    std::function<long long()> jobStatusFinishedTimeout;
    // Received files: builds the farm sends go into the versions folder and
    // join the registry through addSubversion (unset: not recorded); the
    // tech-support archive packs the settings folder.
    std::string versionsFolder;
    std::string settingsFolder;
    std::function<void(const Subversion &)> addSubversion;
    // How long an open incoming file may go without data (tests shorten it).
    double receiveStallSeconds = ReceiveInIncomingFolder::DefaultStallSeconds;
    // The traffic parts of a conversation (sender, receiver), in order.
    std::function<std::vector<std::unique_ptr<farmtalk::TrafficPart>>()> makeTrafficParts;

    static TractorSetup fromAgent(Versions &versions, AgentState &state);
};

}  // namespace vantorell
