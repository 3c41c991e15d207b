#pragma once
// A running vantorell-farmsim for one test, and an agent-side client of it.
#include "farmtalk/FarmTalk.h"

#include <QProcess>
#include <QString>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace farmtest {

using vantorell::Address;
using vantorell::Message;

class FarmProcess {
public:
    // Starts the server on two fresh loopback ports with the given state
    // folder. The key pair is copied from a folder shared by the test program,
    // so the slow key generation happens once.
    explicit FarmProcess(const std::string &stateDir, std::vector<std::string> extra = {});
    ~FarmProcess();
    // SIGTERM and wait; the exit code.
    int stop();

    const std::vector<Address> &addresses() const { return addresses_; }
    const std::string &stateDir() const { return stateDir_; }
    std::string publicKeyPem() const;
    std::string linkKey() const;
    // `vantorell-farmsim ctl`: exit code and printed answer.
    std::pair<int, std::string> ctl(const std::vector<std::string> &args) const;

    static QString binary();

private:
    std::string stateDir_;
    std::unique_ptr<QProcess> process_;
    std::vector<Address> addresses_;
};

// An agent's conversation with the farm.
class Agent {
public:
    // Connects `connections` connections with one conversation key.
    Agent(const FarmProcess &farm, int connections = 1);
    ~Agent();

    void send(Message m);
    // The next message with this keyword (others received before it are kept);
    // fails the test and returns empty after `timeout` seconds.
    Message waitFor(const std::string &keyword, double timeout = 10);
    // Runs the link for a while, gathering what arrives.
    void pump(double seconds);
    // True once the farm closed the conversation.
    bool closedByFarm(double timeout = 10);
    std::deque<Message> received;

    vantorell::FarmTalk engine;
};

std::string fieldText(const Message &m, size_t i);

}  // namespace farmtest
