#pragma once
// The simulated farm server: listeners, the key exchange, one thread per
// conversation, pushes and faults ordered through the control socket.
#include "FarmState.h"
#include "FarmWeb.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorell::farmsim {

struct ServerOptions {
    std::string stateDir;
    std::vector<Address> listen;  // empty: the two default ports on loopback
    std::optional<std::string> deploymentFile;
    Address web{"127.0.0.1", 0};  // the HTTPS side
    double secondsPerFrame = 0.2;
};

// "HOST:PORT" (the host may be "[v6]"); absent when unreadable.
std::optional<Address> parseHostPort(const std::string &text);

// The state folder's key pair and link key, made on first use.
struct FarmKeys {
    RsaPrivateKey privateKey;
    std::string publicKeyPem;
    std::string staticLinkKey;
    static FarmKeys loadOrCreate(const std::string &stateDir);
};

std::string controlSocketPath(const std::string &stateDir);

class Conversation;

class FarmServer {
public:
    explicit FarmServer(ServerOptions options);
    ~FarmServer();
    FarmServer(const FarmServer &) = delete;
    FarmServer &operator=(const FarmServer &) = delete;

    // Binds every listener and the control socket, prints "listening on",
    // writes the deployment file. Throws when a listener cannot be bound.
    void start();
    // Serves until stop(); then ends every conversation.
    void run();
    // Safe from a signal handler.
    void stop();

    FarmState &state() { return state_; }
    FarmWeb &web() { return *web_; }
    void log(const std::string &line);

private:
    struct Listener {
        Address wanted;
        Address actual;
        int fd = -1;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    int bindListener(const Address &address, Address &actual);
    void writeDeployment();
    void acceptConnection(int listenerFd);
    void handshake(int fd);
    void route(std::unique_ptr<FarmConnection> connection);
    void serveControl(int fd);
    std::string control(const std::vector<std::string> &args, bool &ok);
    void push(const Message &message);
    void reapWorkers(bool all);
    std::vector<std::shared_ptr<Conversation>> liveConversations();
    void renderLoop();
    void renderStep(const std::string &name);
    void offerArchives(const std::string &name);
    // The newest live conversation that takes the account's files.
    std::shared_ptr<Conversation> receiverFor(const std::string &account);
    // Offers what waits for the account to its receiving conversation unless
    // that one has it already; the number of files on their way there.
    int offerDeliveries(const std::string &account, const std::string &onlyWire = {});
    // Whether the file (account and wire name) still has to be offered to `target` (offerMutex_ held).
    bool needsOffer(const std::string &key, const std::shared_ptr<Conversation> &target);
    void deliveryDone(const std::string &account, const std::string &wire, const std::string &outcome);

    ServerOptions options_;
    FarmState state_;
    FarmKeys keys_;
    std::unique_ptr<FarmWeb> web_;
    std::vector<Listener> listeners_;
    int controlFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<double> stallDeliverySeconds_{0};
    std::atomic<double> stallUntil_{0};  // monotonic time until which conversations stand still

    std::mutex mutex_;  // guards the conversation maps
    std::map<std::string, std::weak_ptr<Conversation>> byKey_;
    std::list<std::shared_ptr<Conversation>> conversations_;
    int nextConversation_ = 1;

    std::thread renderer_;
    // A file pushed with "send-file", kept until the agent settles it, so a
    // delivery cut short is offered again in the agent's next conversation.
    struct PendingFile {
        std::string path, wire, account;
    };
    std::mutex offerMutex_;  // guards pending_ and offered_
    std::vector<PendingFile> pending_;
    // Account and wire name -> the conversation it was last offered to.
    std::map<std::string, std::weak_ptr<Conversation>> offered_;
    // Bytes of file data still to send before the next delivery is cut
    // short by closing its conversation; -1 when no cut is ordered.
    std::atomic<long long> cutAfter_{-1};

    std::mutex workersMutex_;
    std::list<Worker> workers_;
    std::mutex logMutex_;

    friend class Conversation;
};

}  // namespace vantorell::farmsim
