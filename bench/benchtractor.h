/*
 * Fills one setup struct by value, mixing fixed answers with the caller's deployment, so a
 * benchmark can construct a tractor without the agent's window or start-up code.
 */
#pragma once
// A tractor's setup for a benchmark against vantorell-farmsim: the farm's keys
// from its deployment, folders under `root`, the account `agentGuid`, and
// `online` set as the connection comes and goes.
#include "core/Deployment.h"
#include "tractor/Tractor.h"

#include <QDir>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace benchutil {

// `online` is held by reference inside the returned setup, so it must outlive the setup and
// whatever copies its callbacks; `agentGuid` and `timeout` are copied and may go.
inline vantorell::TractorSetup benchTractorSetup(const vantorell::Deployment &d, const std::string &root,
                                                 const std::string &agentGuid, std::atomic<bool> &online,
                                                 std::optional<double> timeout = std::nullopt) {
    vantorell::TractorSetup s;
    s.farmPublicKeyPem = d.farmPublicKey;
    s.staticLinkKey = d.staticLinkKey;
    s.farmSettings = &vantorell::farmSettings();
    s.farmPorts = vantorell::PORTS;
    s.farmAddresses = vantorell::ADDRESSES;
    s.incomingFolder = root + "/incoming";
    s.outgoingFolder = root + "/outgoing";
    s.jobQueueFolder = root;
    // mkpath also creates missing parents, so `root` itself need not exist beforehand, and folders
    // already there are left as they are.
    QDir().mkpath(QString::fromStdString(s.incomingFolder));
    QDir().mkpath(QString::fromStdString(s.outgoingFolder));
    s.agentGuid = [agentGuid] { return agentGuid; };
    s.version = "PC 4.11";
    s.platformJson = {{"system", "Linux"}, {"node", "bench"},     {"release", ""},
                      {"version", ""},     {"machine", "x86_64"}, {"processor", ""}};
    s.setOnline = [&online](bool on) { online = on; };
    s.installedSubversions = [] { return std::vector<double>{}; };
    s.subversionSummary = [] { return std::string("None"); };
    s.runOffline = [] { return false; };
    // Without a `timeout` argument this hands back nullopt, meaning no override, rather than a
    // zero timeout.
    s.timeoutOverride = [timeout] { return timeout; };
    s.jobStatusFinishedTimeout = [] { return 86400LL; };
    return s;
}

}  // namespace benchutil
