#pragma once
// A small farm on loopback built on the FarmTalk library, and a tractor set
// up against it with small settings and private folders.
#include "testkey.h"
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"
#include "logcapture.h"
#include "testutil.h"
#include "tractor/Tractor.h"

#include <gtest/gtest.h>

#include <QDir>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tractortest {

using namespace vantorell;

inline const std::string LinkKey = fttest::TestLinkKey;

// Copies the fields into plain strings, so they can be kept and compared after the message is
// gone.
inline std::vector<std::string> texts(const Message &m) {
    std::vector<std::string> out;
    for (const auto &f : m) out.push_back(f.str());
    return out;
}

using testutil::eventually;

using testutil::LogCapture;

// A farm listening on one loopback address. Conversation messages go to
// `onMessage` (on the farm's thread), which may answer through `send`.
// One-shot pings are answered "pong" unless `answerPings` is off.
class TestFarm {
public:
    using Handler = std::function<void(TestFarm &, const Message &)>;

    explicit TestFarm(std::string host = "127.0.0.1", int port = 0) : host_(std::move(host)) {
        // Non-blocking, so `accept4` cannot stall the thread when a client leaves between the poll
        // and the accept.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 32) != 0)
            ADD_FAILURE() << "cannot listen on " << host_ << ":" << port;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        // With port 0 the system picks one, and `getsockname` reads back which.
        port_ = ntohs(a.sin_port);
        key_ = std::make_shared<RsaPrivateKey>(RsaPrivateKey::fromPem(fttest::TestFarmPrivateKeyPem));
        // Started last, when the socket and the key that `run` uses are in place.
        thread_ = std::thread([this] { run(); });
    }
    ~TestFarm() { stop(); }

    void stop() {
        // Only the first call does the work. It joins the farm's thread, so it must not come from
        // a handler, and the socket is closed only after the thread has stopped polling it.
        if (stop_.exchange(true)) return;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    const std::string &host() const { return host_; }

    void setHandler(Handler h) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(h);
    }
    // From the handler, or from any thread.
    void send(Message m) {
        // Only queues the message. Without a conversation it stays in the outbox and goes to the
        // next one.
        std::lock_guard<std::mutex> lock(mutex_);
        outbox_.push_back(std::move(m));
    }
    // Ends the current conversation from the farm's side.
    void hangUp() { hangUp_ = true; }

    std::vector<std::vector<std::string>> received() {
        // A copy, so the caller can go through it while the farm keeps adding.
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool hasReceived(const std::string &keyword) {
        for (const auto &m : received())
            if (!m.empty() && m[0] == keyword) return true;
        return false;
    }
    size_t countReceived(const std::string &keyword) {
        size_t n = 0;
        for (const auto &m : received())
            if (!m.empty() && m[0] == keyword) ++n;
        return n;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    // A conversation is told by its AES key: two connections with the same key count as one
    // conversation and two conversation connections. After a hang-up the same key counts as a new
    // conversation.
    int conversations() const { return conversations_; }
    int conversationConnections() const { return conversationConnections_; }
    int pings() const { return pings_; }
    std::atomic<bool> answerPings{true};
    std::atomic<int> pongDelayMs{0};
    std::atomic<bool> acceptConversations{true};

private:
    // An accepted connection not yet known to be a ping or part of a conversation.
    struct Pending {
        std::unique_ptr<FarmConnection> c;
    };

    // Takes at most one new connection a turn and waits no more than 5 ms for it, so open
    // connections are served and `stop_` is noticed soon.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    // The decrypting callback shares ownership of the key, so it does not depend
                    // on this object's member.
                    auto key = key_;
                    pending_.push_back({std::make_unique<FarmConnection>(
                        fd, local_address(fd), [key](std::string_view d) { return key->decrypt(d); }, LinkKey)});
                }
            }
            servePending();
            serveConversation();
        }
        for (auto &p : pending_) p.c->close();
        if (engine_) engine_->close();
    }

    void servePending() {
        for (auto it = pending_.begin(); it != pending_.end();) {
            FarmConnection &c = *it->c;
            bool drop = false;
            try {
                pollfd q{c.socket, POLLIN, 0};
                if (::poll(&q, 1, 0) > 0) c.receive();
                if (c.incoming.cryptor && c.used_public_key) {
                    if (!acceptConversations) {
                        c.close();
                        it = pending_.erase(it);
                        continue;
                    }
                    if (!engine_ || engineKey_ != *c.aeskey) {
                        if (engine_) engine_->close();
                        engine_ = std::make_unique<FarmTalk>([](std::string_view) {});
                        engineKey_ = *c.aeskey;
                        ++conversations_;
                    }
                    ++conversationConnections_;
                    engine_->add_connection(std::move(it->c));
                    it = pending_.erase(it);
                    continue;
                }
                while (!c.message_list.empty()) {
                    Message m = std::move(c.message_list.front());
                    c.message_list.pop_front();
                    if (m.size() >= 2 && m[1] == "ping") {
                        ++pings_;
                        // A slow farm, when the test asks for one.
                        if (pongDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(pongDelayMs.load()));
                        if (answerPings)
                            c.send(Message{"0", "pong"});
                        else
                            drop = true;
                    }
                }
                if (c.outgoing.len()) c.send();
            } catch (const std::exception &) {
                drop = true;
            }
            if (drop) {
                c.close();
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serveConversation() {
        if (!engine_) return;
        // Looked at only while a conversation exists, so a hang-up asked for earlier ends the next
        // one. `exchange` clears the request, so it works once.
        if (hangUp_.exchange(false)) {
            engine_->close();
            engine_.reset();
            return;
        }
        try {
            engine_->txrx(0.005);
            for (const auto &m : engine_->incoming_messages()) {
                Handler h;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(texts(m));
                    // Copied under the lock and called after it is released: a handler may call
                    // `send` or `setHandler`, which take the same non-recursive mutex.
                    h = handler_;
                }
                if (h) h(*this, m);
            }
            std::deque<Message> out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Taken after the handlers ran, so their replies leave in this same pass; the lock
                // is not held while sending.
                out.swap(outbox_);
            }
            for (auto &m : out) engine_->send(std::move(m));
            engine_->fill_ready_connections();
            engine_->txrx(0);
        } catch (const std::exception &) {
            // Drops the conversation but keeps the farm running; the next conversation connection
            // gets a new engine, even with the same key.
            engine_->close();
            engine_.reset();
        }
    }

    std::string host_;
    int fd_ = -1;
    int port_ = 0;
    std::shared_ptr<RsaPrivateKey> key_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangUp_{false};
    std::thread thread_;
    std::vector<Pending> pending_;
    std::unique_ptr<FarmTalk> engine_;
    // The AES key of the connection that opened `engine_`, compared with that of later ones.
    std::string engineKey_;
    // Guards `handler_`, `outbox_` and `received_`.
    std::mutex mutex_;
    Handler handler_;
    std::deque<Message> outbox_;
    std::vector<std::vector<std::string>> received_;
    std::atomic<int> conversations_{0};
    std::atomic<int> conversationConnections_{0};
    std::atomic<int> pings_{0};
};

// Small settings and private folders for one test; restores the settings.
struct TractorEnv {
    testutil::TempDir dir;
    LogCapture logs;
    std::atomic<bool> online{false};
    std::optional<double> timeoutOverride;
    bool runOffline = false;
    std::vector<double> installed;
    double receiveStallSeconds = 60;

    TractorEnv() {
        farmSettings().reset();
        farmSettings().set("TractorReconnectInterval", 0.3);
    }
    ~TractorEnv() {
        farmSettings().reset();
        update_farm_ports({48781, 443});
    }
    void useFarms(const std::vector<std::string> &urls, const std::vector<long long> &weights,
                  const std::vector<std::string> &backups, const std::vector<int> &ports) {
        setFarmAddresses({urls, weights, backups});
        update_farm_ports(ports);
    }
    TractorSetup setup() {
        TractorSetup s;
        s.farmPublicKeyPem = RsaPrivateKey::fromPem(fttest::TestFarmPrivateKeyPem).publicKeyPem();
        s.staticLinkKey = LinkKey;
        s.farmSettings = &farmSettings();
        s.farmPorts = PORTS;
        s.farmAddresses = ADDRESSES;
        s.incomingFolder = dir.str() + "/incoming";
        s.outgoingFolder = dir.str() + "/outgoing";
        s.jobQueueFolder = dir.str();
        s.agentGuid = [] { return std::string("abc123-workstation"); };
        s.version = "PC 4.11";
        s.platformJson = nlohmann::ordered_json{{"system", "Linux"}, {"node", "workstation"}, {"release", "6.1"},
                                                {"version", "#1"},   {"machine", "x86_64"},   {"processor", ""}};
        s.setOnline = [this](bool on) { online = on; };
        s.installedSubversions = [this] { return installed; };
        s.subversionSummary = [this] {
            std::string out;
            for (double n : installed) out += (out.empty() ? "" : ", ") + std::to_string(n);
            return out;
        };
        s.runOffline = [this] { return runOffline; };
        s.timeoutOverride = [this] { return timeoutOverride; };
        s.jobStatusFinishedTimeout = [] { return 86400LL; };
        s.receiveStallSeconds = receiveStallSeconds;
        return s;
    }
};

}  // namespace tractortest
