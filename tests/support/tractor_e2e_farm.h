#pragma once
// The real vantorell-farmsim as a child process for one test: its own state
// folder holding the tractor tests' key pair (so no key is generated), its
// output in a file beside the state, and `ctl` to push things to the agent.
#include "tractor_testfarm.h"

#include <QProcess>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace tractortest {

inline std::string slurpFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts a program with its output (both streams) in `output`. The child is
// killed with the test program, even when that crashes.
inline pid_t spawnChild(std::vector<std::string> args, const std::string &output) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

class FarmSim {
public:
    // Starts the farm on a fresh loopback port.
    explicit FarmSim(const std::string &root) : root_(root), state_(root + "/farmstate") {
        QDir().mkpath(QString::fromStdString(state_));
        std::ofstream(state_ + "/farm_key.pem") << fttest::TestFarmPrivateKeyPem;
        std::ofstream(state_ + "/link_key") << LinkKey;
        std::ofstream(state_ + "/accounts.json") << R"({"abc123": "Active", "closed77": "Invalid"})";
        start(0);
    }
    ~FarmSim() { stop(); }
    FarmSim(const FarmSim &) = delete;
    FarmSim &operator=(const FarmSim &) = delete;

    static std::string binary() { return testutil::binaryDir().toStdString() + "/tools/farmsim/vantorell-farmsim"; }

    // Starts it (again) on `port` (0: any free one) with the same state.
    void start(int port) {
        ++starts_;
        const std::string log = logPath(starts_);
        std::vector<std::string> args = {binary(), "--state", state_, "--listen",
                                         "127.0.0.1:" + std::to_string(port)};
        pid_ = spawnChild(args, log);
        if (pid_ < 0) throw std::runtime_error("cannot start " + binary());
        const std::string prefix = "listening on 127.0.0.1:";
        bool exited = false;
        const bool up = eventually(
            [&] {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    exited = true;
                    return true;
                }
                const std::string text = slurpFile(log);
                const auto at = text.find(prefix);
                const auto end = at == std::string::npos ? at : text.find('\n', at);
                if (end == std::string::npos) return false;
                port_ = std::stoi(text.substr(at + prefix.size(), end - at - prefix.size()));
                return true;
            },
            30);
        if (!up || exited) {
            stop();
            throw std::runtime_error("the farm did not announce its listener: " + slurpFile(log));
        }
    }

    // SIGTERM and wait (SIGKILL when it does not end); true on a clean exit.
    bool stop() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // `vantorell-farmsim ctl`: exit code and printed answer.
    std::pair<int, std::string> ctl(const std::vector<std::string> &args) const {
        QProcess p;
        QStringList a{"ctl", "--state", QString::fromStdString(state_)};
        for (const auto &s : args) a << QString::fromStdString(s);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QString::fromStdString(binary()), a);
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitCode(), p.readAll().trimmed().toStdString()};
    }
    // Runs `ctl` and expects it to succeed; its answer.
    std::string push(const std::vector<std::string> &args) const {
        const auto [code, answer] = ctl(args);
        EXPECT_EQ(code, 0) << answer;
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
    pid_t pid_ = -1;
    int port_ = 0;
    int starts_ = 0;
};

}  // namespace tractortest
