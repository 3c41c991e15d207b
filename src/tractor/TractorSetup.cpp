/*
 * Fills the struct a tractor is set up from. Values copied here stay as they were at the time of
 * the call, while the callbacks look up the current value at each use.
 */
#include "tractor/TractorSetup.h"

#include "core/Deployment.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "tractor/TractorReceive.h"
#include "updates/Versions.h"

#include <QSysInfo>

namespace vantorell {

// Several callbacks hold versions and state by reference, so both must outlive the setup and its
// copies. The traffic parts and the stall time are not set here and keep their defaults.
TractorSetup TractorSetup::fromAgent(Versions &versions, AgentState &state) {
    TractorSetup s;
    const Deployment &d = deployment();
    s.farmPublicKeyPem = d.farmPublicKey;
    s.staticLinkKey = d.staticLinkKey;
    s.farmSettings = &vantorell::farmSettings();
    s.farmPorts = PORTS;
    s.farmAddresses = ADDRESSES;
    s.incomingFolder = folders().incoming;
    s.outgoingFolder = folders().outgoing;
    // The same folder as settingsFolder below.
    s.jobQueueFolder = folders().ini;
    s.versionsFolder = folders().versions;
    s.settingsFolder = folders().ini;
    s.addSubversion = add_subversion_on_gui_thread(versions);
    s.agentGuid = [&state] { return state.agentGuid(); };
    s.version = versions.localFullString;
    // An ordered_json keeps the keys in the order written here.
    s.platformJson = nlohmann::ordered_json{{"system", QSysInfo::kernelType().toStdString()},
                                            {"node", platform::current().hostName()},
                                            {"release", QSysInfo::kernelVersion().toStdString()},
                                            {"version", QSysInfo::prettyProductName().toStdString()},
                                            {"machine", QSysInfo::currentCpuArchitecture().toStdString()},
                                            {"processor", ""}};
    s.setOnline = [&state](bool on) { state.setIsOnline(on); };
    // The GUI thread owns the list; the tractor reads the copy it publishes.
    s.installedSubversions = [&versions] {
        std::vector<double> out;
        for (const auto &sv : versions.published_subversions()) out.push_back(sv.number);
        return out;
    };
    s.subversionSummary = [&versions] { return Versions::subversion_summary(versions.published_subversions()); };
    s.runOffline = [] { return iniSettings().run_offline(); };
    // An absent or zero override changes nothing in Tractor::fixed_timeout: with 0 here, a request
    // of 30 seconds keeps its 30.
    s.timeoutOverride = [] { return iniSettings().timeout(); };
    s.jobStatusFinishedTimeout = [] { return iniSettings().jobStatusFinishedTimeout(); };
    return s;
}

}  // namespace vantorell
