#pragma once
// A made-up certificate authority and a tiny HTTPS server on the loopback
// interface for the update tests, plus an Ed25519 key to sign builds with.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A CA and a server certificate it signed, for 127.0.0.1 and localhost.
struct TestPki {
    std::string caCertPem;
    std::string serverCertPem;
    std::string serverKeyPem;
    // Made once per test program (key generation is the slow part).
    static const TestPki &shared();
    // Another CA's pair that nothing trusts.
    static TestPki make(const std::string &caName);
};

// An Ed25519 key pair for signing build archives.
struct SigningKey {
    std::string publicPem;
    std::string privatePem;
    static SigningKey make();
    // The raw 64-byte signature.
    std::string sign(const std::string &data) const;
};

class HttpsServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/octet-stream";
        int delayMs = 0;  // before answering
    };
    struct Request {
        std::string path;
        std::vector<std::string> headerLines;
    };

    explicit HttpsServer(const TestPki &pki = TestPki::shared());
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port><path>"
    std::string url(const std::string &path) const;

    // Unknown paths answer 404 with an HTML page.
    void set(const std::string &path, Reply reply);
    void remove(const std::string &path);
    // Requests received for the path, and answers fully sent for it.
    int hits(const std::string &path) const;
    int served(const std::string &path) const;
    std::vector<Request> requests() const;

private:
    void run();
    void serve(int fd);

    struct State;
    std::unique_ptr<State> state_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A SOCKS5 proxy on the loopback interface that relays to 127.0.0.1 whatever
// name it is asked for, and requires a user name and password when given one.
class Socks5Proxy {
public:
    Socks5Proxy(std::string user = {}, std::string password = {});
    ~Socks5Proxy();
    int port() const { return port_; }
    // Host names (address type 3) the clients asked for, and failed logins.
    std::vector<std::string> requestedHosts() const;
    int refusedLogins() const;

private:
    void run();
    void relay(int client);

    std::string user_, password_;
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
    int refused_ = 0;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testutil
