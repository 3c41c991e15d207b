/*
 * Plays the network for the update tests: it issues throwaway certificates and signing keys with
 * OpenSSL, answers HTTPS requests with prepared replies, and relays SOCKS5 connections, all on the
 * loopback interface. Each server runs one thread that accepts a client, handles it to the end and
 * only then takes the next. The tests set replies and read counters from their own thread, so that
 * data is guarded by a mutex. Destructors raise a stop flag and join the thread before closing the
 * listening socket. Errors while making keys or certificates throw, whereas a conversation that
 * goes wrong simply ends that one connection.
 */
#include "download_testserver.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace testutil {

namespace {

// ERR_get_error() takes the oldest entry off this thread's OpenSSL error queue, so the message
// names the first thing that went wrong. ERR_error_string_n cuts long text to the buffer and
// terminates it.
[[noreturn]] void fail(const std::string &what) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(what + ": " + buf);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key ecKey() {
    Key k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!k) fail("EC key generation");
    return k;
}

// OpenSSL works out some values from the two certificates in the context: "hash" comes from the
// subject's public key and "keyid" is copied from the issuer's key identifier. The key must
// therefore be set on cert, and the issuer's identifier added, before those calls.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail(std::string("extension ") + value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed. Position -1
    // appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer, adds the
// extensions and signs last.
Cert newCert(EVP_PKEY *key, const std::string &cn, long serial) {
    Cert c(X509_new(), &X509_free);
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Validity starts an hour in the past, so a small clock difference does not make the new
    // certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    return c;
}

std::string certPemOf(X509 *c) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), c);
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into a string before the
    // BIO is freed on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

std::string privatePemOf(EVP_PKEY *k) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher or passphrase is given, so the key is written unencrypted and readPrivate() can
    // load it without a prompt.
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

std::string publicPemOf(EVP_PKEY *k) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), k);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

Key readPrivate(const std::string &pem) {
    // The BIO reads straight from the string's memory without copying it, so pem has to outlive
    // the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    Key k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!k) fail("reading a private key");
    return k;
}

Cert readCert(const std::string &pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!c) fail("reading a certificate");
    return c;
}

// The socket is already listening when this returns, so a client may connect before the server
// thread reaches its first accept; the kernel queues it. The caller owns the descriptor.
int listenOnLoopback(int &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide. getsockname below finds out which one it was.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts one client, or -1 after a short wait so the loop can see `stop`.
// A client that hangs up must not end the test program.
void blockSigpipe() {
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that has closed would raise
    // SIGPIPE, which ends the process by default. Blocked, the write just returns an error. The
    // mask covers only the calling thread, so each run() does this first.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// The 50 ms limit on poll also bounds how long a destructor waits for an idle thread. The caller
// must close the descriptor it gets.
int acceptSome(int listenFd) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return -1;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    timeval tv{5, 0};  // a stuck client must not hold the server
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// ---------------------------------------------------------------- keys and certificates

TestPki TestPki::make(const std::string &caName) {
    Key caKey = ecKey();
    Cert ca = newCert(caKey.get(), caName, 1);
    // Issuer and subject are the same name, and the CA's own key signs below: a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must come before the server certificate is built, since its "keyid" extension copies
    // this identifier.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) fail("signing the CA");

    Key serverKey = ecKey();
    Cert server = newCert(serverKey.get(), "127.0.0.1", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host they asked for against this list, not against the common name. url()
    // uses the number, which needs an IP entry; requests by name need the DNS entry.
    addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // Signing comes last because the signature covers every field and extension. The CA's key
    // signs, not the server's own.
    if (!X509_sign(server.get(), caKey.get(), EVP_sha256())) fail("signing the server certificate");

    // The CA's private key is not returned and is freed here, so nothing further can be issued
    // under this CA.
    return TestPki{certPemOf(ca.get()), certPemOf(server.get()), privatePemOf(serverKey.get())};
}

const TestPki &TestPki::shared() {
    // A local static is initialised once, on first use, even if several threads arrive together,
    // and the reference stays valid until the program exits.
    static const TestPki pki = make("Vantorell Test CA");
    return pki;
}

SigningKey SigningKey::make() {
    Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!k) fail("Ed25519 key generation");
    return SigningKey{publicPemOf(k.get()), privatePemOf(k.get())};
}

std::string SigningKey::sign(const std::string &data) const {
    Key k = readPrivate(privatePem);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing, and it works only through
    // the one-shot EVP_DigestSign.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) fail("sign init");
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    // With a null buffer this call only reports the size needed, 64 bytes for Ed25519; the second
    // call writes the signature.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) fail("sign length");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, in, data.size()) != 1)
        fail("sign");
    sig.resize(len);
    return sig;
}

// ---------------------------------------------------------------- the HTTPS server

struct HttpsServer::State {
    // Guards the maps and the request list, which the server thread and the tests both use. The
    // TLS context needs no lock: it is set up before the thread starts.
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::map<std::string, int> hits;
    std::map<std::string, int> served;
    std::vector<Request> requests;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, &SSL_CTX_free};
};

HttpsServer::HttpsServer(const TestPki &pki) : state_(std::make_unique<State>()) {
    state_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!state_->ctx) fail("SSL_CTX_new");
    Cert cert = readCert(pki.serverCertPem);
    Key key = readPrivate(pki.serverKeyPem);
    // The context takes its own references, so cert and key may be freed when the constructor
    // ends.
    if (SSL_CTX_use_certificate(state_->ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(state_->ctx.get(), key.get()) != 1)
        fail("server certificate");
    listenFd_ = listenOnLoopback(port_);
    // The thread starts last, because run() uses the TLS context and the listening socket at once.
    thread_ = std::thread([this] { run(); });
}

HttpsServer::~HttpsServer() {
    // The join may last until the current client is finished, including its reply's delay. Closing
    // the listening socket before the join would pull it away from a thread still polling it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

std::string HttpsServer::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::set(const std::string &path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier reply for the same path. serve() works on a copy, so a request already
    // being answered keeps the old one.
    state_->replies[path] = std::move(reply);
}

void HttpsServer::remove(const std::string &path) {
    std::lock_guard lock(state_->mutex);
    state_->replies.erase(path);
}

int HttpsServer::hits(const std::string &path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->hits.find(path);
    return it == state_->hits.end() ? 0 : it->second;
}

int HttpsServer::served(const std::string &path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->served.find(path);
    return it == state_->served.end() ? 0 : it->second;
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Clients are served strictly one after another, so a delayed reply also holds up whoever connects
// next.
void HttpsServer::run() {
    blockSigpipe();
    while (!stop_) {
        int fd = acceptSome(listenFd_);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

// Handles one request per connection: handshake, read the head, record it, pick the reply, wait,
// write. Each early return leaves closing the descriptor to run(), and served is not raised.
void HttpsServer::serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(state_->ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;  // a client that refused our certificate
    }
    std::string head;
    char buf[4096];
    // The blank line ends the head and no request body is read. The size limit stops a client that
    // never sends that blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, n);
    }
    Request request;
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // The path lies between the first and the last space. For "GET /blob.bin HTTP/1.1" those are
    // at 3 and 13, so the 9 characters from position 4 are taken. A query string stays part of the
    // path.
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t at = lineEnd + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        // An empty line has its end right where it begins, which marks the end of the headers.
        if (end == std::string::npos || end == at) break;
        request.headerLines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    Reply reply;
    {
        // The lock covers only the bookkeeping and the copy of the reply. Held through the delay
        // and the write, it would block tests polling the counters.
        std::lock_guard lock(state_->mutex);
        ++state_->hits[request.path];
        state_->requests.push_back(request);
        auto it = state_->replies.find(request.path);
        if (it != state_->replies.end()) {
            reply = it->second;
        } else {
            reply.status = 404;
            reply.contentType = "text/html";
            reply.body = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>";
        }
    }
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.contentType + "\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
        // SSL_write takes an int length, so each call is capped at 1048576 bytes and the loop
        // sends the rest.
        int n = SSL_write(ssl.get(), out.data() + sent, int(std::min<size_t>(out.size() - sent, 1 << 20)));
        if (n <= 0) return;
        sent += size_t(n);
    }
    SSL_shutdown(ssl.get());
    std::lock_guard lock(state_->mutex);
    // Counted only after the last byte was written, so a test that sees the number rise knows the
    // whole reply has left.
    ++state_->served[request.path];
}

// ---------------------------------------------------------------- the SOCKS5 proxy

namespace {

// TCP may deliver a message in pieces, hence the loop. A closed connection, an error or the 5
// second receive limit gives false, with the buffer possibly half filled. Asking for 0 bytes
// succeeds, as with an empty user name.
bool readExactly(int fd, void *out, size_t n) {
    auto *p = static_cast<unsigned char *>(out);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void *data, size_t n) {
    auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

Socks5Proxy::Socks5Proxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

Socks5Proxy::~Socks5Proxy() {
    // relay() checks this flag too, at least every 100 ms while a tunnel is quiet, so an open
    // connection does not hold up the join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

std::vector<std::string> Socks5Proxy::requestedHosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
}

int Socks5Proxy::refusedLogins() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void Socks5Proxy::run() {
    blockSigpipe();
    while (!stop_) {
        int fd = acceptSome(listenFd_);
        if (fd < 0) continue;
        relay(fd);
        ::close(fd);
    }
}

// Follows the SOCKS5 steps in order: method choice, optional login, connect request, then copying
// bytes both ways. A malformed or unsupported message ends the conversation.
void Socks5Proxy::relay(int client) {
    unsigned char hello[2];
    if (!readExactly(client, hello, 2) || hello[0] != 5) return;
    std::vector<unsigned char> methods(hello[1]);
    if (!readExactly(client, methods.data(), methods.size())) return;
    // Exactly one method is acceptable: 0 (no login) when no user was configured, otherwise 2
    // (user name and password).
    const unsigned char wanted = user_.empty() ? 0x00 : 0x02;
    bool offered = false;
    for (unsigned char m : methods) offered |= m == wanted;
    if (!offered) {
        const unsigned char none[2] = {5, 0xff};
        writeAll(client, none, 2);
        std::lock_guard lock(mutex_);
        // A client that does not offer the login method counts as a refused login as well, not
        // only one with a wrong password.
        ++refused_;
        return;
    }
    const unsigned char choice[2] = {5, wanted};
    if (!writeAll(client, choice, 2)) return;
    if (wanted == 0x02) {
        // The message is a version byte, then user and password, each behind a length byte. For
        // "artist" and "s3cret" that is 1, 6, the name, 6, the password: 15 bytes. len is reused
        // for the second length.
        unsigned char ver, len;
        if (!readExactly(client, &ver, 1) || !readExactly(client, &len, 1)) return;
        std::string user(len, '\0');
        if (!readExactly(client, user.data(), len) || !readExactly(client, &len, 1)) return;
        std::string password(len, '\0');
        if (!readExactly(client, password.data(), len)) return;
        const bool good = user == user_ && password == password_;
        const unsigned char answer[2] = {1, static_cast<unsigned char>(good ? 0 : 1)};
        writeAll(client, answer, 2);
        if (!good) {
            std::lock_guard lock(mutex_);
            ++refused_;
            return;
        }
    }
    unsigned char req[4];
    // The bytes are version, command, reserved and address type; only command 1, connect, is
    // handled.
    if (!readExactly(client, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 3) {
        unsigned char len;
        if (!readExactly(client, &len, 1)) return;
        host.resize(len);
        if (!readExactly(client, host.data(), len)) return;
    } else if (req[3] == 1) {
        unsigned char ip[4];
        if (!readExactly(client, ip, 4)) return;
        // The address itself is dropped; the fixed text lets a test see that the client did not
        // pass a name.
        host = "ip";
    } else {
        return;
    }
    unsigned char portBytes[2];
    if (!readExactly(client, portBytes, 2)) return;
    {
        // Recorded before connecting, so hosts whose connection fails are listed as well.
        std::lock_guard lock(mutex_);
        hosts_.push_back(host);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SOCKS sends the port in network byte order, just as sin_port stores it, so the two bytes are
    // copied unswapped (1080 is 04 38).
    std::memcpy(&a.sin_port, portBytes, 2);
    const bool connected = ::connect(upstream, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    const unsigned char reply[10] = {5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
    if (!writeAll(client, reply, sizeof reply) || !connected) {
        ::close(upstream);
        return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
        if (::poll(fds, 2, 100) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // Hang-ups and errors also go on to recv, which hands over any remaining data first
            // and then reports the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // The entry 1 - i is the other side. When either side ends or a write fails, the whole
            // tunnel closes; no direction is kept half open.
            if (n <= 0 || !writeAll(fds[1 - i].fd, buf, size_t(n))) done = true;
        }
        if (done) break;
    }
    ::close(upstream);
}

}  // namespace testutil
