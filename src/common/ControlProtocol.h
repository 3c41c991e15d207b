#pragma once
// What the running agent and the `vantorell` command line share about the
// local control channel: where its socket lives, the protocol version, the
// longest request line and the error codes. Plain C++, no Qt: the command
// line links this alone.
#include <cstddef>
#include <optional>
#include <string>

namespace vantorell::control {

constexpr int ProtocolVersion = 1;
// A request line longer than this (newline excluded) is refused.
constexpr std::size_t MaxRequestBytes = 64 * 1024;
constexpr const char *SocketName = "agent.sock";

// "$XDG_RUNTIME_DIR/Vantorell"; without an absolute XDG_RUNTIME_DIR,
// "/tmp/Vantorell-<uid>" (the agent then insists the folder is its own).
std::string socketFolder(const std::optional<std::string> &runtimeDir, unsigned uid);
std::string socketPath(const std::optional<std::string> &runtimeDir, unsigned uid);

// Error codes of the "error" object.
namespace code {
constexpr const char *BadRequest = "bad_request";            // not JSON, not an object, a member of the wrong type
constexpr const char *TooLong = "too_long";                  // the line passed MaxRequestBytes
constexpr const char *BadVersion = "unsupported_version";    // "v" missing or not ours
constexpr const char *UnknownCommand = "unknown_command";
constexpr const char *Offline = "offline";                   // the request needs the farm and the agent is offline
constexpr const char *NoAnswer = "farm_no_answer";           // the farm did not answer in time
constexpr const char *Refused = "farm_refused";              // the farm said no
constexpr const char *Validation = "validation";             // a submission the agent will not queue
constexpr const char *NotFound = "not_found";                // no such job
constexpr const char *Busy = "busy";                         // too many requests in flight on this connection
constexpr const char *Forbidden = "forbidden";               // the peer is another user
}  // namespace code

}  // namespace vantorell::control
