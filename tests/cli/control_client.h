#pragma once
// A client of the agent's control channel for tests that run the channel in
// this process: it never blocks the event loop the channel needs, so every
// wait pumps Qt events.
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace controltest {

using json = nlohmann::json;

// Runs the event loop until `done` or the time is up.
template <typename F>
bool pumpUntil(F &&done, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
        ::poll(nullptr, 0, 2);
    }
    return done();
}

class LineClient {
public:
    explicit LineClient(const std::string &path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~LineClient() { close(); }
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends the bytes as they are, pumping while the channel is full; false
    // once the agent has closed the connection.
    bool sendRaw(const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                readAvailable();
                continue;
            }
            return false;
        }
        return true;
    }

    // Sends the request with version and id; its answer (or an error
    // object with code "no_answer" when none came).
    json ask(json request, double seconds = 30) {
        const long long id = nextId_++;
        if (!request.contains("v")) request["v"] = 1;
        request["id"] = id;
        sendRaw(request.dump() + "\n");
        for (;;) {
            auto line = next(seconds);
            if (!line) return {{"ok", false}, {"error", {{"code", "no_answer"}}}};
            if (line->contains("event")) {
                events.push_back(*line);
                continue;
            }
            if (line->value("id", json()) == id) return *line;
        }
    }

    // The next line, or absent on time-out or end of connection.
    std::optional<json> next(double seconds = 20) {
        std::optional<json> got;
        pumpUntil([&] { return (got = takeLine()).has_value() || eof_; }, seconds);
        if (!got) got = takeLine();
        return got;
    }

    // The next event line with this kind (earlier ones of other kinds kept).
    std::optional<json> nextEvent(const std::function<bool(const json &)> &wanted, double seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (auto it = events.begin(); it != events.end(); ++it)
                if (wanted(*it)) {
                    json e = *it;
                    events.erase(it);
                    return e;
                }
            const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto line = next(left);
            if (!line) return std::nullopt;
            events.push_back(*line);
        }
    }

    // True once the agent closed the connection.
    bool closedByAgent(double seconds = 10) {
        return pumpUntil(
            [&] {
                readAvailable();
                return eof_;
            },
            seconds);
    }

    std::deque<json> events;

private:
    void readAvailable() {
        if (fd_ < 0) return;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, size_t(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof_ = true;
            return;
        }
    }
    std::optional<json> takeLine() {
        readAvailable();
        const size_t nl = buffer_.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded()) return json{{"unparsable", line}};
        return parsed;
    }

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
    long long nextId_ = 1;
};

inline std::string code(const json &answer) { return answer.value("error", json::object()).value("code", ""); }

}  // namespace controltest
