#pragma once
// Runs a built or installed program (the command line, the agent) as a child
// with a given environment, its output gathered in files.
#include "tractor_e2e_farm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace clitest {

struct Finished {
    int status = -1;  // exit status; 128+signal; -1 when it did not end in time (then killed)
    std::string out;
    std::string err;
};

// Starts the program; killed with the test program should that die first.
inline pid_t spawn(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &environment, const std::string &outFile,
                   const std::string &errFile) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = environment;
    std::vector<char *> a, e;
    for (auto &s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto &s : envv) e.push_back(s.data());
    e.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(program.c_str(), a.data(), e.data());
    ::_exit(127);
}

// Runs it to its end (at most `seconds`).
inline Finished run(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment, const std::string &scratch, double seconds = 120) {
    static int runs = 0;
    const std::string base = scratch + "/run-" + std::to_string(++runs);
    const pid_t pid = spawn(program, args, environment, base + ".out", base + ".err");
    Finished r;
    int st = 0;
    if (tractortest::eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, seconds)) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    r.out = tractortest::slurpFile(base + ".out");
    r.err = tractortest::slurpFile(base + ".err");
    return r;
}

// A process this test started; killed and reaped when the test ends.
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
          const std::string &outFile)
        : out_(outFile), pid_(spawn(program, args, env, outFile, outFile + ".err")) {}
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!tractortest::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    std::string output() const { return tractortest::slurpFile(out_) + tractortest::slurpFile(out_ + ".err"); }

private:
    std::string out_;
    pid_t pid_ = -1;
};

// Kills a process that is not our child (one the command line started) at the end.
class Stray {
public:
    explicit Stray(pid_t pid = 0) : pid_(pid) {}
    ~Stray() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!tractortest::eventually([&] { return ::kill(pid_, 0) != 0; }, 10)) ::kill(pid_, SIGKILL);
    }
    void set(pid_t pid) { pid_ = pid; }

private:
    pid_t pid_ = 0;
};

}  // namespace clitest
