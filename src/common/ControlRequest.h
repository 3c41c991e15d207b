#pragma once
// Reading the control channel's requests: the byte stream cut into lines,
// and each line checked into a request the agent can act on or the error
// that answers it. Plain C++ and JSON, so the reader can be fuzzed alone.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantorell::control {

// Cuts what a connection sends into request lines. Blank lines are skipped
// and a trailing "\r" dropped. A line longer than MaxRequestBytes ends the
// stream: nothing after it can be trusted to start a request.
class RequestLineReader {
public:
    void feed(const char *data, std::size_t size);
    // The next whole line, if one is buffered and the stream is not over.
    std::optional<std::string> next();
    bool overlong() const { return overlong_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool overlong_ = false;
};

// A line read as a request: `cmd` and the whole object, or the error code
// and message that answer it. `id` is the request's own id (null when it
// gave none or the line was not an object).
struct ParsedRequest {
    nlohmann::json id;
    std::string cmd;
    nlohmann::json body;
    const char *errorCode = nullptr;
    std::string message;

    bool ok() const { return errorCode == nullptr; }
};

// The envelope: one JSON object with our "v" and a string "cmd".
ParsedRequest parseRequestLine(const std::string &line);

// The members a command takes, checked: absent when they are right, else
// the bad_request message. Commands with nothing to check pass; an unknown
// command is left to the caller.
std::optional<std::string> memberError(const std::string &cmd, const nlohmann::json &request);

// The "jobs" member: one or more non-empty job names (at most 10,000).
std::optional<std::vector<std::string>> jobNames(const nlohmann::json &request);

}  // namespace vantorell::control
