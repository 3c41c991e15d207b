#pragma once
// The one way tests and benchmarks start the reference farm, vantorell-farmsim,
// as a child process: its output in files, killed with the starting program
// even when that crashes, and the loopback ports it announces read back.
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// The built vantorell-farmsim of this build folder.
std::string farmSimBinary();

// Puts the tests' key pair and link key into `state` unless it holds a key
// already, so the farm skips its slow key generation.
void seedTestKeys(const std::string &state);

struct FarmSimOptions {
    std::string binary = farmSimBinary();
    std::string state;
    // One `--listen 127.0.0.1:<port>` each; 0 lets the system choose.
    std::vector<int> ports{0};
    std::vector<std::string> extra;
    // Its standard output, and its errors (the same file when empty).
    std::string output;
    std::string errors;
};

// Starts a program with its output in `output` and its errors in `errors`
// (the same file when empty); killed with the calling program even when that
// crashes. The kernel watches the calling thread, not the process: start it
// from a thread that lives as long as it should. Its process id, -1 when it
// could not be started.
pid_t spawnChild(std::vector<std::string> args, const std::string &output, const std::string &errors = {});

// Starts the farm; its process id, -1 when it could not be started.
pid_t spawnFarmSim(const FarmSimOptions &options);

class FarmSimProcess {
public:
    // Starts the farm and waits until it announced every listener; throws
    // with what it printed when it ends or stays silent for `seconds`.
    explicit FarmSimProcess(FarmSimOptions options, double seconds = 30);
    ~FarmSimProcess();
    FarmSimProcess(const FarmSimProcess &) = delete;
    FarmSimProcess &operator=(const FarmSimProcess &) = delete;

    // SIGTERM and wait (SIGKILL after 20 s); the exit code, -1 when it was
    // killed. Later calls give the same answer.
    int stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const std::vector<int> &ports() const { return ports_; }
    const std::string &state() const { return options_.state; }
    // What it printed so far (output and errors).
    std::string output() const;
    // `vantorell-farmsim ctl`: exit code and printed answer.
    std::pair<int, std::string> ctl(const std::vector<std::string> &args) const;

private:
    FarmSimOptions options_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::vector<int> ports_;
};

}  // namespace testsupport
