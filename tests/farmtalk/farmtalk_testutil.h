#pragma once
// Helpers of the FarmTalk tests: loopback socket pairs, a reference AES-CBC
// written straight against OpenSSL, and wire bytes built by hand.
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"
#include "testkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace fttest {

inline const std::string Key = "0123456789abcdefghijklmnopqrstuv";  // 32 printable bytes

// A listening socket on 127.0.0.1 with a port the OS chose.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ADD_FAILURE();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
    vantorell::Address address() const { return {"127.0.0.1", port}; }
};

// Two ends of one loopback TCP connection, both non-blocking.
inline std::pair<int, int> tcpPair() {
    Listener l;
    const int a = vantorell::make_socket().connect(l.address(), 5);
    const int b = l.accept();
    return {a, b};
}

// AES-256-CBC without padding, one call.
inline std::string referenceCbc(bool encrypt, const std::string &key, const std::string &iv, const std::string &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                      reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(in.size(), '\0');
    int outl = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &outl,
                     reinterpret_cast<const unsigned char *>(in.data()), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(outl));
    return out;
}

// The first frame of a direction carrying this exact plaintext (pad included).
inline std::string firstFrame(const std::string &plain, const std::string &key = Key,
                              const std::string &iv = std::string(16, '\x42')) {
    const std::string data = iv + referenceCbc(true, key, iv, plain);
    return std::to_string(data.size()) + ":" + data;
}

// Wire bytes of these messages as the first frames of a direction.
inline std::string wireOf(const std::vector<vantorell::Message> &messages, const std::string &key = Key) {
    vantorell::FarmConnection c(-1, {});
    c.setupSender(key);
    for (const auto &m : messages) c.send(m);
    return std::string(c.outgoing.memoryView());
}

inline std::string padded(const std::string &fields) {
    const size_t pad = 16 - fields.size() % 16;
    std::string out;
    for (size_t i = pad; i >= 1; --i) out.push_back(char(i));
    return out + fields;
}

// The farm's key pair in the tests; 4096 bits like the real one.
inline const vantorell::RsaPrivateKey &farmKey() {
    static const vantorell::RsaPrivateKey key = vantorell::RsaPrivateKey::fromPem(TestFarmPrivateKeyPem);
    return key;
}

inline vantorell::KeyDecoder farmDecoder() {
    return [](std::string_view data) { return farmKey().decrypt(data); };
}

inline std::vector<std::string> texts(const vantorell::Message &m) {
    std::vector<std::string> out;
    for (const auto &f : m) out.push_back(f.str());
    return out;
}

}  // namespace fttest
