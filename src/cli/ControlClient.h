#pragma once
// The client end of the agent's control channel: a local socket, one JSON
// object per line each way. Replies carry the id of their request; event
// lines that arrive meanwhile are kept for the caller.
#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <string>

namespace vantorell::cli {

// Why the folder of the agent's socket must not be trusted: a link, no
// folder, another user's folder, or one others may enter. Absent for a
// private folder of `uid`, and when nothing is there (no agent runs then).
std::optional<std::string> socketFolderRefusal(const std::string &folder, unsigned uid);

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    // False when nobody listens at the path (no agent), or when the path
    // or the process answering there is not this user's (then `refused`);
    // `error` says why. Nothing is sent to a refused peer.
    bool connect(const std::string &path, std::string *error = nullptr);
    bool refused() const { return refused_; }
    void close();
    bool connected() const { return fd_ >= 0; }

    // Sends the request with "v" and a fresh "id" and waits for the line
    // answering it; absent when the agent closed the channel or `timeoutMs`
    // passed (negative: no limit).
    std::optional<nlohmann::json> request(nlohmann::json body, int timeoutMs = -1);
    // The next event line (kept or read); absent on end of channel or time-out.
    std::optional<nlohmann::json> nextEvent(int timeoutMs = -1);

private:
    bool sendLine(const std::string &line);
    std::optional<nlohmann::json> readLine(int timeoutMs);

    int fd_ = -1;
    bool refused_ = false;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
    long long nextId_ = 1;
};

}  // namespace vantorell::cli
