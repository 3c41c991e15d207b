/*
 * Runs the real agent binary against a temporary directory and lets a test wait for it, signal it
 * and read what it leaves behind. A test sets up an AgentEnv, writes settings or a farm port into
 * it, then constructs an AgentProcess, which starts the agent at once. Several runs can share one
 * environment, as a restart does. The environment should outlive its processes, since their
 * output, logs and settings lie in its directory.
 */
#pragma once
// The built agent as a child process with a private home, data folder and
// deployment, offscreen; its log and settings read back from that folder.
#include "tractor_e2e_farm.h"
#include "core/Deployment.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

inline std::string agentBinary() { return testutil::binaryDir().toStdString() + "/src/vantorell-agent"; }

class AgentEnv {
public:
    testutil::TempDir dir;

    AgentEnv() {
        // "/run" serves as XDG_RUNTIME_DIR, which must be open to its owner alone, hence the mode
        // 0700 below.
        for (const char *sub : {"/home", "/share", "/run"}) QDir().mkpath(QString::fromStdString(dir.str() + sub));
        ::chmod((dir.str() + "/run").c_str(), 0700);
        // Writes a deployment file straight away, so a test without a farm has one too; a later
        // call with a real port takes its place.
        useFarmPort(1);  // nothing listens there
    }

    std::string share() const { return dir.str() + "/share"; }
    std::string agentFolder() const { return share() + "/Vantorell"; }
    std::string settingsFile() const { return agentFolder() + "/Vantorell Agent.ini"; }
    std::string deploymentFile() const { return dir.str() + "/deployment.json"; }

    // A deployment whose farm is on loopback at that port, with the test farm's key.
    void useFarmPort(int port) const {
        nlohmann::json web = nlohmann::json::object();
        // Gives every web value a distinct loopback address, so the agent is not pointed at an
        // outside server.
        for (const char *name : vantorell::WebValueNames) web[name] = std::string("https://127.0.0.1:9/") + name;
        const nlohmann::json d = {
            {"farm", {{"urls", {"127.0.0.1"}}, {"weights", {1}}, {"backupUrls", nlohmann::json::array()}, {"ports", {port}}}},
            {"farmPublicKey", vantorell::RsaPrivateKey::fromPem(fttest::TestFarmPrivateKeyPem).publicKeyPem()},
            {"staticLinkKey", tractortest::LinkKey},
            {"web", web}};
        testutil::writeFile(QString::fromStdString(deploymentFile()), d.dump(2));
    }

    void writeSettings(const std::string &text) const {
        // The constructor makes only the share folder, and the agent's own folder inside it may
        // not exist before a first run.
        QDir().mkpath(QString::fromStdString(agentFolder()));
        testutil::writeFile(QString::fromStdString(settingsFile()), text);
    }
    std::string settings() const { return tractortest::slurpFile(settingsFile()); }

    // Joins the log files in name order and reads them afresh at each call, so it can be polled. A
    // log folder that does not exist yet gives an empty text.
    std::string log() const {
        std::string all;
        const QString logs = QString::fromStdString(agentFolder() + "/logs");
        for (const QString &name : QDir(logs).entryList(QDir::Files, QDir::Name))
            all += tractortest::slurpFile((logs + "/" + name).toStdString());
        return all;
    }
    bool logged(const std::string &part) const { return log().find(part) != std::string::npos; }

    // This is the child's whole environment, not an addition to the test's: execve passes on
    // nothing else.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"HOME=" + dir.str() + "/home", "XDG_DATA_HOME=" + share(),
                                        "XDG_RUNTIME_DIR=" + dir.str() + "/run", "QT_QPA_PLATFORM=offscreen",
                                        "VANTORELL_DEPLOYMENT=" + deploymentFile()};
        // A variable that is unset here is left out, not passed on as empty.
        for (const char *keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "LANG"})
            if (const char *v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        return env;
    }
};

// One run of the agent. `argv0` is what the agent sees as its own program
// (a restart starts that); the real binary is started in any case.
class AgentProcess {
public:
    AgentProcess(const AgentEnv &env, std::vector<std::string> args, std::string argv0 = agentBinary())
        : output_(env.dir.str() + "/agent-" + std::to_string(++runs()) + ".out") {
        std::vector<std::string> argv{std::move(argv0)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envv = env.environment();
        // These arrays point into the strings of argv and envv, which must not change until
        // execve. All of it is built before the fork, because a child forked from a program with
        // threads should not allocate memory.
        std::vector<char *> a, e;
        for (auto &s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto &s : envv) e.push_back(s.data());
        e.push_back(nullptr);
        const std::string binary = agentBinary();
        // Only records a test failure and goes on; the child then fails in execve and ends with
        // 127.
        if (!QFileInfo(QString::fromStdString(binary)).isExecutable())
            ADD_FAILURE() << binary << " is not built: build the whole tree before these tests";
        // Taken before the fork so that the child can tell whether its parent is still there.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        // The death signal ends the agent together with the test. Linux ties it to the thread that
        // forked, so a process started on a short-lived thread dies with that thread.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent ended before the signal was armed, it would never arrive, so the child
            // leaves by itself.
            if (::getppid() != parent) ::_exit(127);
            // The copies on 1 and 2 lose the close-on-exec flag, so the agent inherits these two
            // and not the extra descriptor.
            const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execve(binary.c_str(), a.data(), e.data());
            ::_exit(127);
        }
    }
    ~AgentProcess() {
        // Once a status is stored the child has been reaped and its number may belong to another
        // process, so it is not signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once it ended within `seconds`; absent while it runs.
    std::optional<int> waitForExit(double seconds) {
        // A child can be reaped only once, so later calls answer from the stored status.
        if (status_) return status_;
        tractortest::eventually(
            [&] {
                int st = 0;
                // With WNOHANG the call returns 0 while the agent is still running.
                if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
                // A death by signal is told apart as shells do it: SIGKILL, 9, gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            seconds);
        return status_;
    }
    bool running() { return !waitForExit(0); }
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    std::string output() const { return tractortest::slurpFile(output_); }

private:
    // One counter for the whole test program, so runs sharing an environment write separate output
    // files.
    static int &runs() {
        static int n = 0;
        return n;
    }
    std::string output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A stand-in program that writes its arguments, one a line, to `record` and ends.
inline void writeRecorder(const std::string &path, const std::string &record) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    // The record is emptied first, so a run without arguments leaves an empty file and no run
    // leaves none. The ".done" file comes last: once it exists, the record is complete. The record
    // path stands in single quotes and must not contain one.
    testutil::writeFile(QString::fromStdString(path),
                        "#!/bin/sh\n: > '" + record + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                            "'; done\necho ran >> '" + record + ".done'\n");
    ::chmod(path.c_str(), 0755);
}

}  // namespace agenttest
