#pragma once
// The login dialog, ID switcher and saved IDs in this test program: private
// settings and folders, a tractor of the test's own pointed at a farm on
// loopback (or at a port where nothing listens).
#include "Sandbox.h"
#include "TestKit.h"
#include "tractor_e2e_farm.h"
#include "core/Deployment.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "farmtalk/FarmTalk.h"
#include "tractor/Tractor.h"
#include "updates/Versions.h"
#include "ui/login/AllGuids.h"

namespace logintest {

using namespace vantorell;

// The tractor keeps the folders it was first started with: one set per program.
inline const std::string &processFolder() {
    static testutil::TempDir *dir = new testutil::TempDir;
    static const std::string path = [] {
        for (const char *sub : {"/incoming", "/outgoing"}) QDir().mkpath(dir->path() + sub);
        return dir->str();
    }();
    return path;
}

// Settings that outlive a test's folder: what the next test of the program
// finds open instead of a file whose folder is gone.
inline void openScratchSettings() { iniSettings().open(processFolder() + "/scratch.ini"); }

// The dialogs get the kit of TestKit: pictures not loaded, the real desktop.
struct LoginEnv : testsupport::Sandbox, testsupport::TestKit {
    testutil::LogCapture logs;
    Versions versions;
    // The account the dialog logs in and the tractor sends.
    AgentState state;
    // Reads its setup from the folders below when it first starts.
    Tractor farmLink{[this] { return TractorSetup::fromAgent(versions, state); }};
    TractorInterface &tractor() { return farmLink; }
    // The saved IDs the switcher is given.
    AllGuidsList guids{state};

    LoginEnv() {
        Folders f;
        f.ini = processFolder();
        f.incoming = processFolder() + "/incoming";
        f.outgoing = processFolder() + "/outgoing";
        useFolders(f);
        Deployment d;
        d.farmPublicKey = RsaPrivateKey::fromPem(fttest::TestFarmPrivateKeyPem).publicKeyPem();
        d.staticLinkKey = tractortest::LinkKey;
        setDeployment(d);
        farmSettings().reset();
        farmSettings().set("TractorReconnectInterval", 0.3);
        useFarmPort(1);
        iniSettings().setSecretServiceName("Vantorell Agent Tests");
        // Opened directly: this program's scratch settings take over afterwards.
        iniSettings().open(settingsPath());
        iniSettings().setHostName("workstation");
        state.setBareAgentGuid(std::nullopt);
    }
    ~LoginEnv() {
        tractor().start_stopping();
        tractor().join();
        SocksProxy::set({});
        farmSettings().reset();
        update_farm_ports({48781, 443});
        state.setBareAgentGuid(std::nullopt);
        openScratchSettings();
    }
    static void useFarmPort(int port) {
        setFarmAddresses({{"127.0.0.1"}, {1}, {}});
        update_farm_ports({port});
    }
    std::string storedGuids() const { return iniSettings().all_guids(); }
};

// A farm for the test, with a few accounts of known states. Every farm of
// the program listens on the same port: the tractor keeps the port it chose.
struct WithFarm : LoginEnv {
    tractortest::FarmSim farm{dir.str()};
    WithFarm() {
        static int sharedPort = 0;
        if (!sharedPort) {
            sharedPort = farm.port();
        } else if (farm.port() != sharedPort) {
            farm.stop();
            farm.start(sharedPort);
        }
        testutil::writeFile(QString::fromStdString(farm.stateDir() + "/accounts.json"),
                            R"({"11111111111111111111": "Suspended", "22222222222222222222": "Invalid"})");
        useFarmPort(farm.port());
    }
    ~WithFarm() {
        tractor().start_stopping();
        tractor().join();
        farm.stop();
    }
};

}  // namespace logintest
