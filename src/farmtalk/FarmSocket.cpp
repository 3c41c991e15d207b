// The one socket factory: direct TCP, or SOCKS5 through libcurl with the
// proxy resolving the farm's host name.
#include "farmtalk/FarmTalk.h"

#include "common/CurlLibrary.h"
#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorell {

namespace {

// Guards proxySettings, which threads may read and replace at the same time.
std::mutex proxyLock;
SocksProxy proxySettings;

void setNonBlocking(int fd) {
    // The current flags are read first, because F_SETFL replaces the whole set.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw SocketError(fmt::format("Unable to make the socket non-blocking, errno={}", errno), errno);
}

void setNoDelay(int fd) {
    const int on = 1;
    // Frames go out whole in one call, so there is nothing for Nagle to merge;
    // it would only delay a ping's answer.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Polls one socket; false on time-out.
bool pollOne(int fd, short events, double timeout) {
    // Fixed before the loop, so signals that interrupt the wait cannot lengthen it.
    const double deadline = monotonic() + timeout;
    for (;;) {
        const double left = std::max(0.0, deadline - monotonic());
        pollfd p{fd, events, 0};
        // Rounded up: 0.4 ms waits 1 ms, where rounding down would give a wait of 0 and report a
        // time-out too early. A timeout of 0 still looks once.
        const int n = ::poll(&p, 1, int(std::ceil(left * 1000)));
        // Errors and hang-ups also count as ready, so the caller has to find out which it was, as
        // connectDirect does with SO_ERROR.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) throw SocketError(fmt::format("Waiting on the socket failed, errno={}", errno), errno);
    }
}

int connectDirect(const Address &to, double timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(to.port);
    const int rc = ::getaddrinfo(to.host.c_str(), port.c_str(), &hints, &found);
    // Resolver codes are not errno values, so the error number stays 0 and only the text tells the
    // cause.
    if (rc != 0) throw SocketError(fmt::format("Unable to resolve {}: {}", to.host, gai_strerror(rc)));
    // Frees the address list on every way out, by return or by throw.
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> guard(found, ::freeaddrinfo);

    // One deadline for all addresses: with 10 seconds in total, a first address refused after 3
    // leaves 7 for the rest.
    const double deadline = monotonic() + timeout;
    std::string failure = "no address";
    int failureErrno = 0;
    bool timedOut = false;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            failureErrno = errno;
            failure = std::strerror(errno);
            // A family this machine cannot open does not end the attempt; the next address may be
            // of another one.
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // The socket is non-blocking, so connect usually returns at once with EINPROGRESS,
                // and becoming writable marks its end.
                if (!pollOne(fd, POLLOUT, std::max(0.0, deadline - monotonic()))) {
                    close_socket(fd);
                    failure = "timed out";
                    failureErrno = ETIMEDOUT;
                    timedOut = true;
                    // The shared deadline is used up, so trying further addresses would be
                    // pointless.
                    break;
                }
                // A failed connect makes the socket writable too. SO_ERROR tells the outcome, and
                // 0 means connected.
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err == 0) {
            setNoDelay(fd);
            return fd;
        }
        // Closed before the next address is tried; the error finally thrown is that of the last
        // one attempted.
        close_socket(fd);
        failureErrno = err;
        failure = std::strerror(err);
    }
    throw SocketError(fmt::format("Unable to connect to {}: {}", to.toString(), failure), failureErrno, timedOut);
}

// Closes every socket curl lets go of except the one we take over.
struct KeepOpen {
    // The initial value matches no real socket, so until one is taken over the callback closes
    // whatever it is given.
    curl_socket_t keep = CURL_SOCKET_BAD;
};

int closeSocketCallback(void *clientp, curl_socket_t item) {
    auto *keep = static_cast<KeepOpen *>(clientp);
    // Returning 0 reports success to curl, although the socket stays open.
    if (item == keep->keep) return 0;
    return ::close(item);
}

int connectThroughProxy(const SocksProxy &proxy, const Address &to, double timeout) {
    const curl::Api *api = nullptr;
    try {
        api = &curl::api();
    } catch (const curl::Unavailable &e) {
        // Turned into a SocketError, so callers meet the same failure type as for a direct
        // connection.
        throw SocketError(fmt::format("Unable to start the SOCKS5 proxy client: {}", e.what()));
    }
    std::unique_ptr<CURL, void (*)(CURL *)> h(api->easy_init(), api->easy_cleanup);
    if (!h) throw SocketError("Unable to start the SOCKS5 proxy client");
    KeepOpen keep;
    char errorText[CURL_ERROR_SIZE] = {0};
    // The farm's name goes to the proxy unresolved (socks5h).
    const bool v6 = to.host.find(':') != std::string::npos;
    // An IPv6 literal needs brackets, or its colons would be read as the start of the port. The
    // http scheme only carries host and port; no request is sent.
    const std::string url = fmt::format(v6 ? "http://[{}]:{}" : "http://{}:{}", to.host, to.port);
    const bool v6proxy = proxy.Address.find(':') != std::string::npos;
    const std::string proxyUrl =
        fmt::format(v6proxy ? "socks5h://[{}]:{}" : "socks5h://{}:{}", proxy.Address, proxy.Port);
    api->easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    api->easy_setopt(h.get(), CURLOPT_PROXY, proxyUrl.c_str());
    // Credentials go along only when both parts are set; otherwise the proxy is used without a
    // login.
    if (!proxy.Username.empty() && !proxy.Password.empty()) {
        api->easy_setopt(h.get(), CURLOPT_PROXYUSERNAME, proxy.Username.c_str());
        api->easy_setopt(h.get(), CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
    }
    // The user's proxy applies to the farm whatever no_proxy says.
    api->easy_setopt(h.get(), CURLOPT_NOPROXY, "");
    // curl stops once the connection through the proxy stands and leaves the socket for raw use.
    api->easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    // Keeps curl from using signals for its time-outs, which would not suit a process with several
    // threads.
    api->easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    // At least 1 ms, because 0 would select curl's own, much longer default. 2.5 seconds become
    // 2500. The option is read as a long, hence the cast.
    api->easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, long(std::max(1.0, std::ceil(timeout * 1000))));
    api->easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errorText);
    api->easy_setopt(h.get(), CURLOPT_CLOSESOCKETFUNCTION, closeSocketCallback);
    api->easy_setopt(h.get(), CURLOPT_CLOSESOCKETDATA, &keep);

    const CURLcode rc = api->easy_perform(h.get());
    if (rc != CURLE_OK) {
        // The buffer holds curl's detailed text when there is one; an empty buffer falls back to
        // the general text for the code.
        const std::string reason = errorText[0] ? errorText : api->easy_strerror(rc);
        throw SocketError(fmt::format("Unable to connect to {} through the SOCKS5 proxy {}:{}: {}", to.toString(),
                                      proxy.Address, proxy.Port, reason),
                          0, rc == CURLE_OPERATION_TIMEDOUT);
    }
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (api->easy_getinfo(h.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        throw SocketError(fmt::format("The SOCKS5 proxy client gave no socket for {}", to.toString()));
    // The handle's clean-up must leave this socket to us.
    keep.keep = fd;
    // The handle is destroyed now, while keep already names the socket, so the callback spares it
    // and this function owns it from here on.
    h.reset();
    // Brings the socket to the same state as one from connectDirect, so callers need not know
    // which way it was made.
    setNonBlocking(fd);
    setNoDelay(fd);
    return fd;
}

}  // namespace

SocksProxy SocksProxy::current() {
    // Returns a copy made under the lock, so the caller works on a consistent set even if set()
    // runs meanwhile.
    std::lock_guard<std::mutex> lock(proxyLock);
    return proxySettings;
}

void SocksProxy::set(const SocksProxy &proxy) {
    std::lock_guard<std::mutex> lock(proxyLock);
    proxySettings = proxy;
}

PendingSocket make_socket() {
    // The settings are copied into the pending socket, so a later change affects only sockets made
    // after it.
    SocksProxy proxy = SocksProxy::current();
    if (proxy.enabled()) return PendingSocket(std::move(proxy));
    return PendingSocket(std::nullopt);
}

int PendingSocket::connect(const Address &to, double timeout) {
    if (proxy_) return connectThroughProxy(*proxy_, to, timeout);
    return connectDirect(to, timeout);
}

void close_socket(int socket) {
    // Accepts the -1 of a connection without a socket. The shutdown that follows ends the link
    // even if another process still holds a copy of the descriptor, which close alone would not
    // do.
    if (socket < 0) return;
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

Address local_address(int socket) {
    // Large enough for either address family, which is known only after the call.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A failed lookup gives an empty host and port 0, and so does a socket that is neither IPv4
    // nor IPv6.
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        // The port is stored in network byte order and must be converted before use as a number.
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return {host, port};
}

void wait_socket(int socket, bool forWrite, double timeout) {
    // A return means only that the next read or write will not block; that call may still report
    // an error or the end of the stream.
    if (!pollOne(socket, forWrite ? POLLOUT : POLLIN, timeout))
        throw SocketError("The socket timed out", ETIMEDOUT, true);
}

}  // namespace vantorell
