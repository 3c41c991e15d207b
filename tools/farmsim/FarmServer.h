#pragma once
// The simulated farm server: listeners, the key exchange, one thread per
// conversation, pushes and faults ordered through the control socket.
#include "FarmState.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/crypt2.h"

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

    ServerOptions options_;
    FarmState state_;
    FarmKeys keys_;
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
    // Archive wire name -> the conversation it was last offered to (renderer thread only).
    std::map<std::string, std::weak_ptr<Conversation>> offered_;

    std::mutex workersMutex_;
    std::list<Worker> workers_;
    std::mutex logMutex_;

    friend class Conversation;
};

}  // namespace vantorell::farmsim
