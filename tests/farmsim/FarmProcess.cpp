/*
 * Runs the farm server binary as a child process and talks to it as an agent would. FarmProcess
 * prepares a state folder, starts the binary on two loopback listeners and reads their ports from
 * its output. Agent then connects to those addresses, with one conversation key shared by its
 * connections and encrypted for the farm's public key. Incoming messages collect in
 * Agent::received, and waitFor takes them out by keyword, so those a test has not asked for yet
 * stay queued. The engine is driven by the loops in pump, waitFor and closedByFarm.
 */
#include "FarmProcess.h"

#include "farmtalk/Crypt2.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace farmtest {

using namespace vantorell;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A state folder with the key pair, made once per test program.
const std::string &sharedKeys() {
    static std::string dir = [] {
        const std::string d = QDir::tempPath().toStdString() + "/farmsim-test-keys";
        QDir().mkpath(QString::fromStdString(d));
        // The temp folder outlives the process, so a key pair from an earlier run is reused and
        // the slow 4096-bit generation is skipped.
        if (!QFile::exists(QString::fromStdString(d + "/farm_key.pem"))) {
            const auto key = RsaPrivateKey::generate(4096);
            std::ofstream(d + "/farm_key.pem") << key.privateKeyPem();
            std::ofstream(d + "/link_key") << "TestLinkKey-0123456789abcdefghij";
        }
        return d;
    }();
    return dir;
}

}  // namespace

// A missing field reads as an empty string, so a short or empty reply fails the test's comparison
// and is not indexed past its end.
std::string fieldText(const Message &m, size_t i) { return i < m.size() ? m[i].str() : std::string(); }

QString FarmProcess::binary() { return testutil::binaryDir() + "/tools/farmsim/vantorell-farmsim"; }

FarmProcess::FarmProcess(const std::string &stateDir, std::vector<std::string> extra) : stateDir_(stateDir) {
    const QString dir = QString::fromStdString(stateDir);
    // Keys are copied only into a folder without them, so a farm restarted on the same folder
    // keeps its identity.
    if (!QFile::exists(dir + "/farm_key.pem")) {
        QDir().mkpath(dir);
        for (const char *name : {"farm_key.pem", "link_key"})
            QFile::copy(QString::fromStdString(sharedKeys() + "/" + name), dir + "/" + name);
    }
    process_ = std::make_unique<QProcess>();
    // Port 0 lets the system choose free ports; the real numbers come from the announcements read
    // below.
    QStringList args{"--state", dir, "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"};
    for (const auto &e : extra) args << QString::fromStdString(e);
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(binary(), args);
    if (!process_->waitForStarted(10000)) throw std::runtime_error("farm did not start");
    while (addresses_.size() < 2) {
        // waitForReadyRead waits for new data, so a complete line that is already buffered has to
        // be looked for first.
        if (!process_->canReadLine() && !process_->waitForReadyRead(20000))
            throw std::runtime_error("farm did not announce its listeners");
        while (process_->canReadLine()) {
            const std::string line = process_->readLine().trimmed().toStdString();
            const std::string prefix = "listening on 127.0.0.1:";
            if (line.rfind(prefix, 0) == 0) addresses_.push_back({"127.0.0.1", std::stoi(line.substr(prefix.size()))});
        }
    }
}

FarmProcess::~FarmProcess() { stop(); }

int FarmProcess::stop() {
    // A second call, such as the destructor's after a test's own stop, returns the finished
    // process's exit code. -1 stands for no process, a crash or a forced kill.
    if (!process_ || process_->state() == QProcess::NotRunning) return process_ ? process_->exitCode() : -1;
    process_->terminate();
    if (!process_->waitForFinished(20000)) {
        process_->kill();
        process_->waitForFinished();
        return -1;
    }
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

std::string FarmProcess::publicKeyPem() const { return slurp(stateDir_ + "/farm_key.pub.pem"); }
std::string FarmProcess::linkKey() const { return slurp(stateDir_ + "/link_key"); }

// Starts the same binary a second time, as a short-lived control client that is pointed at the
// running farm by the shared state folder. The text returned mixes its standard output and error.
std::pair<int, std::string> FarmProcess::ctl(const std::vector<std::string> &args) const {
    QProcess p;
    QStringList a{"ctl", "--state", QString::fromStdString(stateDir_)};
    for (const auto &s : args) a << QString::fromStdString(s);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(binary(), a);
    p.waitForFinished(20000);
    return {p.exitCode(), p.readAll().trimmed().toStdString()};
}

Agent::Agent(const FarmProcess &farm, int connections) : engine([](std::string_view) {}) {
    const auto key = new_conversation_key();
    const auto pub = RsaPublicKey::fromPem(farm.publicKeyPem());
    // Connections take the listeners in turn: with two addresses, connections 0, 1 and 2 go to the
    // first, the second and the first.
    for (int i = 0; i < connections; ++i) {
        const Address &to = farm.addresses()[size_t(i) % farm.addresses().size()];
        const int fd = make_socket().connect(to, 10);
        auto c = std::make_unique<FarmConnection>(fd, local_address(fd));
        c->setupSender(key, encrypted_key_text(pub, key));
        engine.add_connection(std::move(c));
    }
}

Agent::~Agent() { engine.close(); }

void Agent::send(Message m) { engine.send(std::move(m)); }

void Agent::pump(double seconds) {
    const double end = monotonic() + seconds;
    // Runs at least once, even for 0 seconds. A single wait is cut to the time left and kept from
    // going negative.
    do {
        engine.fill_ready_connections();
        engine.txrx(std::max(0.0, std::min(0.2, end - monotonic())));
        for (auto &m : engine.incoming_messages()) received.push_back(std::move(m));
    } while (monotonic() < end);
}

Message Agent::waitFor(const std::string &keyword, double timeout) {
    const double end = monotonic() + timeout;
    for (;;) {
        // The queue is searched before the deadline is checked, so a message from the last round
        // still counts. Only the first match is removed.
        for (auto it = received.begin(); it != received.end(); ++it)
            if (!it->empty() && (*it)[0] == keyword) {
                Message m = std::move(*it);
                received.erase(it);
                return m;
            }
        if (monotonic() > end) break;
        engine.fill_ready_connections();
        engine.txrx(0.2);
        for (auto &m : engine.incoming_messages()) received.push_back(std::move(m));
    }
    ADD_FAILURE() << "no \"" << keyword << "\" within " << timeout << " seconds";
    return {};
}

// The engine reports a lost connection by throwing FarmTalkError, which is the result wanted here.
// Messages read before that stay in received, where a test can still count them.
bool Agent::closedByFarm(double timeout) {
    const double end = monotonic() + timeout;
    try {
        while (monotonic() < end) {
            engine.fill_ready_connections();
            engine.txrx(0.2);
            for (auto &m : engine.incoming_messages()) received.push_back(std::move(m));
        }
    } catch (const FarmTalkError &) {
        return true;
    }
    return false;
}

}  // namespace farmtest
