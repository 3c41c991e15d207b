/*
 * Asks a running farm to do one thing: it connects to the Unix socket in the state folder, sends
 * the arguments as one JSON array on a line, and reads until a newline, the end of the stream or
 * the deadline. Socket failures come back as an answer with ok false.
 */
#include "FarmCtl.h"

#include "FarmServer.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantorell::farmsim {

CtlAnswer sendControl(const std::string &stateDir, const std::vector<std::string> &args, double timeout) {
    const std::string path = controlSocketPath(stateDir);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) return {false, "state folder path too long"};
    std::strcpy(un.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {false, std::strerror(errno)};
    if (::connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
        // close may overwrite errno, so it is saved first.
        const int e = errno;
        ::close(fd);
        return {false, "cannot reach the farm at " + path + ": " + std::strerror(e)};
    }
    Json request = Json::array();
    for (const auto &a : args) request.push_back(a);
    const std::string line = request.dump() + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return {false, "could not send the request"};
    }
    std::string reply;
    char buffer[4096];
    const double deadline = monotonic() + timeout;
    while (reply.find('\n') == std::string::npos) {
        const double left = deadline - monotonic();
        pollfd p{fd, POLLIN, 0};
        // The added millisecond rounds up: with 0.4 ms left, poll waits 1 ms instead of returning
        // at once.
        if (left <= 0 || ::poll(&p, 1, int(left * 1000) + 1) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, size_t(n));
    }
    ::close(fd);
    // Parsing does not throw here; an empty or broken reply gives a discarded value, which fails
    // the object test below.
    const Json answer = Json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
    if (!answer.is_object()) return {false, "no answer from the farm"};
    return {answer.value("ok", false), answer.value("answer", "")};
}

}  // namespace vantorell::farmsim
