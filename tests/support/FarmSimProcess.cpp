/*
 * Starts the farm simulator as a child process, learns its ports from what it prints, and later
 * stops it. The child's output goes to files, not pipes, so the constructor polls the output file
 * until enough listeners are announced or the child ends. The process id held by the object ties
 * the steps together: it is positive while there is a child to signal and reap, and is reset once
 * the child has been reaped.
 */
#include "FarmSimProcess.h"

#include "testkey.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string ListeningOn = "listening on 127.0.0.1:";

// The ports of the complete "listening on" lines printed so far.
std::vector<int> announcedPorts(const std::string &text) {
    std::vector<int> ports;
    for (size_t at = text.find(ListeningOn); at != std::string::npos; at = text.find(ListeningOn, at + 1)) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        ports.push_back(std::stoi(text.substr(at + ListeningOn.size(), end - at - ListeningOn.size())));
    }
    return ports;
}

}  // namespace

std::string farmSimBinary() { return testutil::binaryDir().toStdString() + "/tools/farmsim/vantorell-farmsim"; }

void seedTestKeys(const std::string &state) {
    QDir().mkpath(QString::fromStdString(state));
    // An existing farm key leaves both files untouched, so a state folder used again keeps its
    // identity.
    if (QFile::exists(QString::fromStdString(state + "/farm_key.pem"))) return;
    std::ofstream(state + "/farm_key.pem") << fttest::TestFarmPrivateKeyPem;
    std::ofstream(state + "/link_key") << fttest::TestLinkKey;
}

pid_t spawnFarmSim(const FarmSimOptions &o) {
    std::vector<std::string> args{o.binary, "--state", o.state};
    for (int port : o.ports) {
        args.push_back("--listen");
        args.push_back("127.0.0.1:" + std::to_string(port));
    }
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    return spawnChild(std::move(args), o.output, o.errors);
}

pid_t spawnChild(std::vector<std::string> args, const std::string &output, const std::string &errorsFile) {
    // These pointers lead into the strings of `args`, and the array is built before the fork
    // because allocating memory in the child would not be async-signal-safe.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = errorsFile.empty() ? output : errorsFile;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // One shared descriptor means one file offset; opening the same file twice would let output
    // and errors overwrite each other.
    const int err = errors == output ? out : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

FarmSimProcess::FarmSimProcess(FarmSimOptions options, double seconds) : options_(std::move(options)) {
    if (options_.output.empty()) options_.output = options_.state + ".log";
    pid_ = spawnFarmSim(options_);
    if (pid_ < 0) throw std::runtime_error("cannot start " + options_.binary);
    bool ended = false;
    const bool listening = testutil::eventually(
        [&] {
            ports_ = announcedPorts(slurp(options_.output));
            if (ports_.size() >= options_.ports.size()) return true;
            int status = 0;
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            return ended;
        },
        seconds);
    if (listening && !ended) return;
    if (ended) {
        // waitpid has already reaped the child, so its id may be reused and must not be signalled
        // again.
        pid_ = -1;
        throw std::runtime_error("the farm ended before it listened: " + output());
    }
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    stop();
    throw std::runtime_error("the farm did not announce its listeners: " + output());
}

FarmSimProcess::~FarmSimProcess() { stop(); }

int FarmSimProcess::stop() {
    // This also keeps -1 from reaching kill, where it would address every process the caller may
    // signal.
    if (pid_ <= 0) return exitCode_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = testutil::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Exiting with 3 gives 3; death by any signal, SIGTERM included, gives -1.
    exitCode_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
}

std::string FarmSimProcess::output() const {
    std::string all = slurp(options_.output);
    if (!options_.errors.empty() && options_.errors != options_.output) all += slurp(options_.errors);
    return all;
}

std::pair<int, std::string> FarmSimProcess::ctl(const std::vector<std::string> &args) const {
    QProcess p;
    QStringList a{"ctl", "--state", QString::fromStdString(options_.state)};
    for (const auto &s : args) a << QString::fromStdString(s);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(options_.binary), a);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitCode(), p.readAll().trimmed().toStdString()};
}

}  // namespace testsupport
