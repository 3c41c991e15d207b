#pragma once
// The farm's side of one conversation: the agent's introduction, its
// commands and the corral of its current upload. No sockets here; the server
// feeds messages in and sends what comes back.
#include "FarmState.h"
#include "farmtalk/FarmMessage.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorell::farmsim {

class FarmSession {
public:
    using LogFunction = std::function<void(const std::string &)>;
    FarmSession(FarmState &state, LogFunction log, std::vector<int> ports = {});
    ~FarmSession();
    FarmSession(const FarmSession &) = delete;
    FarmSession &operator=(const FarmSession &) = delete;

    // What to send back for one message of the agent (fields without the number).
    std::vector<Message> handle(const Message &message);

    bool introduced() const { return introduced_; }
    const std::string &account() const { return account_; }
    // Closes the corral's open files (the conversation ended).
    void closeFiles();

private:
    // The reply fields of a command, absent for an unknown one.
    std::optional<Message> command(const Message &m, std::vector<Message> &pushes);
    Json information(const std::vector<std::string> &items);
    Message corralStatus(const std::string &wire, const std::string &sizeText, const std::string &checksum);
    std::optional<Message> corralWrite(const std::string &wire, std::string_view data, const std::string &encoding);
    Message holdList() const;
    bool ownsJob(const std::string &name) const;

    FarmState &state_;
    LogFunction log_;
    std::vector<int> ports_;
    bool introduced_ = false;
    std::string account_;
    std::string agentguid_;
    std::string corralJob_;
    std::map<std::string, int> openFiles_;   // wire name -> file descriptor
    std::map<std::string, int> mismatches_;  // wire name -> checksum failures in a row
};

}  // namespace vantorell::farmsim
