/*
 * Talks to the agent over a Unix stream socket, one JSON object per line in each direction.
 * connect() checks the socket's folder and then the user of the listening process, and gives up
 * before anything is sent if either does not fit. request() and nextEvent() both read through
 * readLine(), which keeps bytes beyond a line's end in buffer_ for the next call. Events that
 * arrive while request() waits for its answer are parked in events_ until nextEvent() takes them.
 */
#include "cli/ControlClient.h"

#include "common/ControlProtocol.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vantorell::cli {

ControlClient::~ControlClient() { close(); }

// Can be repeated, as fd_ is -1 when nothing is open. Dropping the buffer keeps half a line from
// being joined to the next connection's first bytes; events already parked stay readable.
void ControlClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

namespace {

std::string refusalTail() {
    return " Another user may be posing as the agent; nothing was sent. Remove it, or set XDG_RUNTIME_DIR to a "
           "private folder of your own.";
}

}  // namespace

std::optional<std::string> socketFolderRefusal(const std::string &folder, unsigned uid) {
    struct stat st {};
    // lstat() looks at the link itself; stat() would follow it and the link test could not
    // succeed. A folder that cannot be examined gives no refusal, leaving the failure to the
    // connection attempt.
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    const std::string head = "refusing the control channel in \"" + folder + "\": ";
    if (S_ISLNK(st.st_mode)) return head + "it is a link, not a folder." + refusalTail();
    if (!S_ISDIR(st.st_mode)) return head + "it is not a folder." + refusalTail();
    if (st.st_uid != uid)
        return head + "it belongs to user " + std::to_string(st.st_uid) + ", not to you (user " + std::to_string(uid) +
               ")." + refusalTail();
    // One permission bit for group or others is enough: 0700 passes, 0750 is refused.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return head + "other users may enter it (mode " + mode + ")." + refusalTail();
    }
    return std::nullopt;
}

bool ControlClient::connect(const std::string &path, std::string *error) {
    close();
    // Stays false for ordinary failures, such as no agent listening, and so sets them apart from a
    // refusal.
    refused_ = false;
    const unsigned uid = unsigned(::getuid());
    const std::string folder = path.substr(0, path.find_last_of('/'));
    // For a socket directly under the root, the part before the last slash is empty.
    if (auto why = socketFolderRefusal(folder.empty() ? "/" : folder, uid)) {
        refused_ = true;
        if (error) *error = *why;
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) {
        if (error) *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // errno is read before close(), which may change it.
        if (error) *error = std::strerror(errno);
        close();
        return false;
    }
    // The folder may have changed hands since it was looked at: the process
    // that listens is what counts.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        refused_ = true;
        if (error) *error = "refusing the agent at \"" + path + "\": its user cannot be told." + refusalTail();
        close();
        return false;
    }
    if (unsigned(peer.uid) != uid) {
        refused_ = true;
        if (error)
            *error = "refusing the agent at \"" + path + "\": it runs as user " + std::to_string(peer.uid) +
                     ", not as you (user " + std::to_string(uid) + ")." + refusalTail();
        close();
        return false;
    }
    return true;
}

bool ControlClient::sendLine(const std::string &line) {
    size_t sent = 0;
    while (sent < line.size()) {
        // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a vanished
        // agent into an error return where SIGPIPE would end the process.
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::optional<nlohmann::json> ControlClient::readLine(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline covers the whole call, so data trickling in does not extend it. A negative
    // timeout waits without limit; 0 only takes a line already buffered.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            const std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
            // A line that is not a JSON object is skipped and reading goes on.
            if (parsed.is_discarded() || !parsed.is_object()) continue;
            return parsed;
        }
        if (fd_ < 0) return std::nullopt;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            wait = int(left);
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return std::nullopt;
        }
        buffer_.append(chunk, size_t(n));
    }
}

std::optional<nlohmann::json> ControlClient::request(nlohmann::json body, int timeoutMs) {
    if (fd_ < 0) return std::nullopt;
    const long long id = nextId_++;
    body["v"] = control::ProtocolVersion;
    body["id"] = id;
    // dump() escapes line feeds inside strings, so the request stays on one line.
    if (!sendLine(body.dump() + "\n")) return std::nullopt;
    for (;;) {
        // The timeout applies to each line anew, so a stream of events can make the whole request
        // last longer.
        auto line = readLine(timeoutMs);
        if (!line) return std::nullopt;
        if (line->contains("event")) {
            events_.push_back(std::move(*line));
            continue;
        }
        const auto rid = line->find("id");
        // An answer with another number, such as a late one to a request that timed out, is
        // dropped.
        if (rid != line->end() && *rid == id) return line;
        // An answer with no id is the agent refusing the connection itself.
        if (rid == line->end() || rid->is_null()) return line;
    }
}

std::optional<nlohmann::json> ControlClient::nextEvent(int timeoutMs) {
    // Parked events came first and are handed out first, which keeps their order.
    if (!events_.empty()) {
        nlohmann::json e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    for (;;) {
        auto line = readLine(timeoutMs);
        if (!line) return std::nullopt;
        if (line->contains("event")) return line;
    }
}

}  // namespace vantorell::cli
