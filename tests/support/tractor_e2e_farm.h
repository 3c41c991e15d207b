#pragma once
// The real vantorell-farmsim as a child process for one test: its own state
// folder holding the tractor tests' key pair (so no key is generated), its
// output in a file beside the state, and `ctl` to push things to the agent.
#include "FarmSimProcess.h"
#include "tractor_testfarm.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace tractortest {

using testsupport::spawnChild;

inline std::string slurpFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FarmSim {
public:
    // Starts the farm on a fresh loopback port.
    // `extra`: further arguments of the farm, such as {"--write-deployment", FILE}.
    explicit FarmSim(const std::string &root, std::vector<std::string> extra = {})
        : root_(root), state_(root + "/farmstate"), extra_(std::move(extra)) {
        testsupport::seedTestKeys(state_);
        std::ofstream(state_ + "/accounts.json") << R"({"abc123": "Active", "closed77": "Invalid"})";
        start(0);
    }
    ~FarmSim() { stop(); }
    FarmSim(const FarmSim &) = delete;
    FarmSim &operator=(const FarmSim &) = delete;

    static std::string binary() { return testsupport::farmSimBinary(); }

    // Starts it (again) on `port` (0: any free one) with the same state.
    void start(int port) {
        ++starts_;
        testsupport::FarmSimOptions o;
        o.state = state_;
        o.ports = {port};
        o.extra = extra_;
        o.output = logPath(starts_);
        process_ = std::make_unique<testsupport::FarmSimProcess>(o);
        port_ = process_->ports().front();
    }

    // SIGTERM and wait (SIGKILL when it does not end); true on a clean exit.
    bool stop() {
        if (!process_ || !process_->running()) return false;
        return process_->stop() == 0;
    }

    // `vantorell-farmsim ctl`: exit code and printed answer.
    std::pair<int, std::string> ctl(const std::vector<std::string> &args) const {
        if (process_) return process_->ctl(args);
        return {-1, "the farm was never started"};
    }
    // Runs `ctl` and expects it to succeed; its answer.
    std::string push(const std::vector<std::string> &args) const {
        const auto [code, answer] = ctl(args);
        EXPECT_EQ(code, 0) << answer << (process_ && !process_->running() ? "\nthe farm has ended; it printed:\n" + log() : "");
        return answer;
    }

    // Everything the farm printed in all its runs.
    std::string log() const {
        std::string all;
        for (int i = 1; i <= starts_; ++i) all += slurpFile(logPath(i));
        return all;
    }
    bool logged(const std::string &part) const { return log().find(part) != std::string::npos; }

    int port() const { return port_; }
    const std::string &stateDir() const { return state_; }

private:
    std::string logPath(int run) const { return root_ + "/farm-" + std::to_string(run) + ".log"; }

    std::string root_;
    std::string state_;
    std::vector<std::string> extra_;
    std::unique_ptr<testsupport::FarmSimProcess> process_;
    int port_ = 0;
    int starts_ = 0;
};

}  // namespace tractortest
