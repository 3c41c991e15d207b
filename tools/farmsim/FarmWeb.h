#pragma once
// The farm's web side, served over HTTPS on loopback: the news document, the
// version data, the agent builds with their signatures and a few small pages
// for the addresses the agent opens in a browser.
//
// The state folder keeps what it needs under "web":
//   ca.pem, ca_key.pem        a certificate authority made on first start;
//                             ca.pem is the deployment's "caBundle"
//   server.pem                the server's certificate, signed anew at each start
//   update_key.pem            the Ed25519 key that signs builds (0600), and
//   update_key.pub.pem        its public half, the deployment's "updatePublicKey"
//   site/                     what is served: agentNews.json, versionData.json,
//                             VantorellAgent.zip(.sig), Mac/VantorellAgent.zip(.sig), ...
// In served JSON and HTML documents "${WEB}" stands for the server's own
// address, so a news article can link to the farm's pages whatever its port.
#include "FarmState.h"
#include "farmtalk/FarmTalk.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorell::farmsim {

// The web value names of the deployment file and the farm's addresses for them.
Json webValues(const std::string &base);

// The news the farm starts with: a few articles, one linking to the farm's pages.
Json defaultNews();

// A URL path as a file below the site folder; absent for anything that could
// leave it or that names no plain file (only letters, digits, "-", "_", "."
// and "/" between non-dot components).
std::optional<std::string> sitePath(const std::string &urlPath);

class FarmWeb {
public:
    FarmWeb(std::string stateDir, Address listen);
    ~FarmWeb();
    FarmWeb(const FarmWeb &) = delete;
    FarmWeb &operator=(const FarmWeb &) = delete;

    // Makes the keys and the site on first use, binds and starts serving.
    // Throws when the address cannot be bound.
    void start();
    void stop();

    // "https://127.0.0.1:PORT" once started.
    std::string base() const;
    const std::string &caBundlePath() const { return caPath_; }
    const std::string &updatePublicKeyPem() const { return updatePublicPem_; }

    // Control verbs of the web side; absent for a verb that is not one.
    //   publish stable|beta VERSION [FOLDER]   the agent itself, or the build in FOLDER
    //   news JSON                              replaces the news document
    //   web-stall SECONDS                      answers wait that long (0 ends it)
    std::optional<std::string> control(const std::string &verb, const std::vector<std::string> &args, bool &ok);

    // Publishes a build and answers what was published; throws on failure.
    std::string publish(const std::string &type, const std::string &version, const std::string &folder);

private:
    struct Tls;
    void ensureKeys();
    void ensureSite();
    void run();
    void serve(int fd);
    void reapConnections(bool all);
    std::string site(const std::string &relative) const;
    std::string assembleAgentBuild(const std::string &work, double number, const std::string &type);

    std::string stateDir_;
    Address listen_;
    Address actual_;
    std::string caPath_;
    std::string updatePublicPem_;
    std::string updatePrivatePem_;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<double> stallUntil_{0};
    std::thread thread_;
    std::mutex publishMutex_;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex connectionsMutex_;
    std::list<Connection> connections_;
};

// The raw 64-byte Ed25519 signature of `data` by the private key in `privatePem`.
std::string signUpdate(const std::string &data, const std::string &privatePem);

}  // namespace vantorell::farmsim
