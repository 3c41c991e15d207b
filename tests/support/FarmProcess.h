#pragma once
// A running vantorell-farmsim for one test on two loopback ports, and an
// agent-side FarmTalk client of it.
#include "FarmSimProcess.h"
#include "farmtalk/Crypt2.h"
#include "farmtalk/FarmTalk.h"

#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace farmtest {

using vantorell::Address;
using vantorell::Message;

class FarmProcess {
public:
    // Starts the server on two fresh loopback ports with the given state
    // folder, seeded with the tests' key pair so no key is generated.
    explicit FarmProcess(const std::string &stateDir, std::vector<std::string> extra = {}) : stateDir_(stateDir) {
        testsupport::seedTestKeys(stateDir);
        testsupport::FarmSimOptions o;
        o.state = stateDir;
        o.ports = {0, 0};
        o.extra = std::move(extra);
        o.output = stateDir + "-" + std::to_string(++runs()) + ".log";
        process_ = std::make_unique<testsupport::FarmSimProcess>(o);
        for (int port : process_->ports()) addresses_.push_back({"127.0.0.1", port});
    }
    // SIGTERM and wait; the exit code.
    int stop() { return process_->stop(); }

    const std::vector<Address> &addresses() const { return addresses_; }
    const std::string &stateDir() const { return stateDir_; }
    std::string publicKeyPem() const { return slurp(stateDir_ + "/farm_key.pub.pem"); }
    std::string linkKey() const { return slurp(stateDir_ + "/link_key"); }
    // `vantorell-farmsim ctl`: exit code and printed answer.
    std::pair<int, std::string> ctl(const std::vector<std::string> &args) const { return process_->ctl(args); }
    // Everything it printed.
    std::string output() const { return process_->output(); }

    static QString binary() { return QString::fromStdString(testsupport::farmSimBinary()); }

private:
    static std::string slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static int &runs() {
        static int n = 0;
        return n;
    }

    std::string stateDir_;
    std::unique_ptr<testsupport::FarmSimProcess> process_;
    std::vector<Address> addresses_;
};

// An agent's conversation with the farm.
class Agent {
public:
    // Connects `connections` connections with one conversation key.
    Agent(const FarmProcess &farm, int connections = 1) : engine([](std::string_view) {}) {
        using namespace vantorell;
        const auto key = new_conversation_key();
        const auto pub = RsaPublicKey::fromPem(farm.publicKeyPem());
        for (int i = 0; i < connections; ++i) {
            const Address &to = farm.addresses()[size_t(i) % farm.addresses().size()];
            const int fd = make_socket().connect(to, 10);
            auto c = std::make_unique<FarmConnection>(fd, local_address(fd));
            c->setupSender(key, encrypted_key_text(pub, key));
            engine.add_connection(std::move(c));
        }
    }
    ~Agent() { engine.close(); }

    void send(Message m) { engine.send(std::move(m)); }

    // The next message with this keyword (others received before it are kept);
    // fails the test and returns empty after `timeout` seconds.
    Message waitFor(const std::string &keyword, double timeout = 10) {
        const double end = vantorell::monotonic() + timeout;
        for (;;) {
            for (auto it = received.begin(); it != received.end(); ++it)
                if (!it->empty() && (*it)[0] == keyword) {
                    Message m = std::move(*it);
                    received.erase(it);
                    return m;
                }
            if (vantorell::monotonic() > end) break;
            step(0.2);
        }
        ADD_FAILURE() << "no \"" << keyword << "\" within " << timeout << " seconds";
        return {};
    }

    // Runs the link for a while, gathering what arrives.
    void pump(double seconds) {
        const double end = vantorell::monotonic() + seconds;
        do {
            step(std::max(0.0, std::min(0.2, end - vantorell::monotonic())));
        } while (vantorell::monotonic() < end);
    }

    // True once the farm closed the conversation.
    bool closedByFarm(double timeout = 10) {
        const double end = vantorell::monotonic() + timeout;
        try {
            while (vantorell::monotonic() < end) step(0.2);
        } catch (const vantorell::FarmTalkError &) {
            return true;
        }
        return false;
    }

    std::deque<Message> received;
    vantorell::FarmTalk engine;

private:
    void step(double seconds) {
        engine.fill_ready_connections();
        engine.txrx(seconds);
        for (auto &m : engine.incoming_messages()) received.push_back(std::move(m));
    }
};

inline std::string fieldText(const Message &m, size_t i) { return i < m.size() ? m[i].str() : std::string(); }

}  // namespace farmtest
