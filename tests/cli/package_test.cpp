// The Debian package: made with scripts/package.sh, unpacked into a fresh
// root with dpkg -x, and run from there against the reference farm. The
// agent must find its resources and its keychain module in the installed
// tree, and the installed command line must work.
#include "agent_process.h"
#include "cli_process.h"

#include <QDir>
#include <QFileInfo>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace tractortest;
using namespace clitest;
using json = nlohmann::json;

#ifdef VANTORELL_HAVE_AGENT
namespace {

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads it back. The
// socket is closed before returning so that the proxy can bind the number itself.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The length goes in as the size of the buffer and comes back as the size of the address.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Variables that are not set are left out, not passed on as empty strings. Nothing else from the
// test's own environment is in the list.
std::vector<std::string> systemEnv() {
    std::vector<std::string> env;
    for (const char *keep : {"PATH", "HOME", "LANG", "CCACHE_DIR"})
        if (const char *v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    return env;
}

}  // namespace

TEST(DebianPackage, InstallsIntoAFreshRootAndRunsFromThere) {
    agenttest::AgentEnv env;
    const std::string scratch = env.dir.str() + "/scratch";
    QDir().mkpath(QString::fromStdString(scratch));
    // The script gets two more variables than the other tools: the build tree of this test, and a
    // folder inside the temporary directory for the package.
    std::vector<std::string> packEnv = systemEnv();
    packEnv.push_back("BUILD_DIR=" + testutil::binaryDir().toStdString());
    packEnv.push_back("PACKAGE_DIR=" + env.dir.str() + "/package");
    const Finished packed = run(std::string(VANTORELL_SOURCE_TREE) + "/scripts/package.sh", {}, packEnv, scratch, 540);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    // The script's first output line must be the path of the package. Without a newline, find
    // gives npos and substr takes the whole output, which the next check then has to accept as a
    // file.
    const std::string deb = packed.out.substr(0, packed.out.find('\n'));
    ASSERT_TRUE(QFileInfo(QString::fromStdString(deb)).isFile()) << packed.out;

    // Its dependencies are the packages of what the agent loads, the run-time
    // loaded ones included.
    const Finished fields = run("/usr/bin/dpkg-deb", {"-f", deb, "Package", "Depends"}, systemEnv(), scratch);
    ASSERT_EQ(fields.status, 0) << fields.err;
    // This is a plain substring search over both fields, so a version condition after a name, as
    // in "libcurl4 (>= 7)", does not disturb it.
    for (const char *package : {"vantorell-agent", "libqt5core5a", "libqt5widgets5", "libqt5svg5", "libqt5network5",
                                "libsqlite3-0", "libqt5keychain1", "libcurl4", "libsecret-1-0"})
        EXPECT_NE(fields.out.find(package), std::string::npos) << package << " in\n" << fields.out;

    const std::string root = env.dir.str() + "/root";
    // The -x option only extracts: it needs no root rights, runs no maintainer scripts and leaves
    // the system's package database alone.
    ASSERT_EQ(run("/usr/bin/dpkg", {"-x", deb, root}, systemEnv(), scratch).status, 0);
    // EXPECT and not ASSERT, so one run names every file that is absent.
    for (const char *file : {"/usr/bin/vantorell", "/usr/bin/vantorell-agent", "/usr/lib/vantorell/vantorell-agent",
                             "/usr/lib/vantorell/vantorell-keychain.so", "/usr/share/vantorell/resources/images/icon.svg",
                             "/usr/lib/vantorell/resources/images/icon.svg",
                             "/usr/share/applications/vantorell-agent.desktop",
                             "/usr/share/icons/hicolor/scalable/apps/vantorell-agent.svg"})
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(root + file))) << file;
    const std::string desktop = slurpFile(root + "/usr/share/applications/vantorell-agent.desktop");
    // The command stands without a directory, so a desktop finds it through PATH. The icon is a
    // theme name as well, which the scalable SVG in the list above answers.
    EXPECT_NE(desktop.find("Exec=vantorell-agent"), std::string::npos);
    EXPECT_NE(desktop.find("Icon=vantorell-agent"), std::string::npos);

    const Finished help = run(root + "/usr/bin/vantorell", {"--help"}, systemEnv(), scratch);
    EXPECT_EQ(help.status, 0) << help.err;
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(help.out.rfind("Usage: vantorell", 0), 0u) << help.out;

    // The agent reaches the farm through a SOCKS proxy, so it asks the secret
    // store for the proxy's password at start: that loads the keychain module.
    FarmSim farm(env.dir.str() + "/farm");
    env.useFarmPort(farm.port());
    const int proxyPort = freePort();
    Child proxy("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(proxyPort)}, systemEnv(),
                scratch + "/proxy.out");
    // The settings must be written before the agent starts, since the proxy has to be known at its
    // first connection.
    env.writeSettings("[Main]\nAgentGUID = abc123\nsocksProxyAddress = 127.0.0.1\nsocksProxyPort = " +
                      std::to_string(proxyPort) + "\n");
    Child agent(root + "/usr/bin/vantorell-agent", {"-hide"}, env.environment(), scratch + "/agent.out");
    const std::string installedCli = root + "/usr/bin/vantorell";
    json status;
    ASSERT_TRUE(eventually(
        [&] {
            const Finished r = run(installedCli, {"status", "--json"}, env.environment(), scratch, 10);
            // With false as third argument a parse error gives a discarded value and no exception,
            // as happens while the agent is not answering yet. The exit status is tested first
            // because value() throws on anything but an object.
            status = json::parse(r.out, nullptr, false);
            return r.status == 0 && status.value("online", false);
        },
        90))
        << agent.output() << env.log() << farm.log();

    const std::string log = env.log();
    EXPECT_NE(log.find("Resources from \"" + root + "/usr/lib/vantorell/resources\""), std::string::npos) << log;
    // This alone would also pass if the module had never been asked for; the memory map below
    // shows that it was really loaded.
    EXPECT_EQ(log.find("secret store module could not be loaded"), std::string::npos) << log;
    // The map lists the files mapped into that one process, so it must still be alive, and the
    // command started from /usr/bin must itself become the process that loads the module.
    const std::string maps = slurpFile("/proc/" + std::to_string(agent.pid()) + "/maps");
    EXPECT_NE(maps.find(root + "/usr/lib/vantorell/vantorell-keychain.so"), std::string::npos)
        << "the module beside the installed agent is the one loaded";
    EXPECT_EQ(maps.find(testutil::binaryDir().toStdString()), std::string::npos) << "nothing from the build tree";
    EXPECT_TRUE(agent.running());
}
#endif
