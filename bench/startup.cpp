// Start-up cost of the agent next to a minimal Qt Widgets program, both
// offscreen: the time from starting the process to its window being shown
// (the first pass of the event loop after it), and the resident memory after
// one minute with the agent online at a local reference farm.
//
// Needs the built agent (src/vantorell-agent), the reference farm and the
// yardstick program bench_minimal_qt (bench/minimal_qt) in the build folder.
#include "benchutil.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Starts each program as a child process with a throwaway home and measures it from outside.
// timeToShown stops its clock at the "window shown" text on the child's standard output; rssKiB
// reads the child's memory from /proc. The farm must come up first, because its deployment file is
// what environmentFor hands to the children. After the timed runs, a second pass keeps agent and
// yardstick alive together and samples both. Paths start from the folder of the running binary, so
// a QCoreApplication must exist before they are used.
QString buildDir() { return QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath(); }

struct Programs {
    QString agent = buildDir() + "/src/vantorell-agent";
    QString minimal = QCoreApplication::applicationDirPath() + "/bench_minimal_qt";
    QString farm = buildDir() + "/tools/farmsim/vantorell-farmsim";
};

std::string slurp(const QString &path) {
    std::ifstream in(path.toStdString());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Resident set size in KiB from /proc.
long rssKiB(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // For "VmRSS:   40960 kB", substr(6) drops the label, and stol skips the blanks and stops
    // before the unit, giving 40960.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The system environment is kept and only these entries are replaced, so both programs run under
// the same conditions while their files go under the temporary home.
QProcessEnvironment environmentFor(const QTemporaryDir &home, const QString &deployment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path() + "/home");
    env.insert("XDG_DATA_HOME", home.path() + "/share");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VANTORELL_DEPLOYMENT", deployment);
    env.insert("VANTORELL_PRINT_WHEN_SHOWN", "1");
    return env;
}

// The folders and the ini path have to match what environmentFor announces, so both must change
// together.
void prepareHome(const QTemporaryDir &home) {
    for (const char *sub : {"/home", "/share/Vantorell", "/run"}) QDir().mkpath(home.path() + sub);
    QFile::setPermissions(home.path() + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile ini(home.path() + "/share/Vantorell/Vantorell Agent.ini");
    ini.open(QIODevice::WriteOnly);
    // main looks for this same number in the farm's log to learn that the agent is online.
    ini.write("[Main]\nAgentGUID = 12345678901234567890\n");
}

// Milliseconds from start to the "window shown" line; absent when it never came.
std::optional<double> timeToShown(const QString &program, const QProcessEnvironment &env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    p.start(program, QStringList());
    std::optional<double> ms;
    // Ends after 60 s or as soon as the child exits, which also covers a program that fails to
    // start; ms then stays empty.
    while (clock.elapsed() < 60000 && p.state() != QProcess::NotRunning) {
        // Returns as soon as output arrives, so the 50 ms bound how often the loop checks its
        // limits and don't round the result.
        p.waitForReadyRead(50);
        if (p.readAllStandardOutput().contains("window shown")) {
            ms = clock.nsecsElapsed() / 1e6;
            break;
        }
    }
    // Runs on both ways out of the loop. Waiting afterwards lets the child end before the caller
    // deletes its home.
    p.kill();
    p.waitForFinished();
    return ms;
}

// Takes a copy to sort, and needs at least one value. Seven runs give index 3, the true middle;
// four give index 2, the upper of the two.
double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void printTimes(const char *name, std::vector<double> times) {
    if (times.empty()) {
        std::printf("%-28s did not show a window\n", name);
        return;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-28s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu runs)\n", name, times[times.size() / 2],
                times.front(), times.back(), times.size());
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const Programs programs;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int settleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    for (const QString &p : {programs.agent, programs.farm}) {
        if (!QFileInfo(p).isExecutable()) {
            std::fprintf(stderr, "missing %s: build everything first\n", qPrintable(p));
            return 1;
        }
    }
    const bool haveMinimal = QFileInfo(programs.minimal).isExecutable();

    QTemporaryDir work;
    const QString deployment = work.path() + "/deployment.json";
    QProcess farm;
    farm.setProcessChannelMode(QProcess::MergedChannels);
    farm.setStandardOutputFile(work.path() + "/farm.log");
    farm.start(programs.farm,
               {"--state", work.path() + "/farm", "--listen", "127.0.0.1:0", "--write-deployment", deployment});
    // Up to 600 x 100 ms = 60 s. A new QFileInfo each time avoids a cached size, and a missing
    // file counts as size 0.
    for (int i = 0; i < 600 && !QFileInfo(deployment).size(); ++i) QThread::msleep(100);
    if (!QFileInfo(deployment).size()) {
        std::fprintf(stderr, "the reference farm did not start\n");
        return 1;
    }

    std::printf("Start to window shown (offscreen), %d runs each:\n", runs);
    std::vector<double> agentTimes, minimalTimes;
    // The two programs take turns, so a change in machine load falls on both, and a new home per
    // start keeps one run's files from helping the next.
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir home;
        prepareHome(home);
        if (auto ms = timeToShown(programs.agent, environmentFor(home, deployment))) agentTimes.push_back(*ms);
        if (haveMinimal)
            if (auto ms = timeToShown(programs.minimal, environmentFor(home, deployment))) minimalTimes.push_back(*ms);
    }
    printTimes("  vantorell-agent", agentTimes);
    if (haveMinimal)
        printTimes("  minimal Qt Widgets program", minimalTimes);
    else
        std::printf("  (bench_minimal_qt not built: no yardstick)\n");
    std::fflush(stdout);
    if (!agentTimes.empty() && !minimalTimes.empty()) {
        const double agentMs = median(agentTimes), minimalMs = median(minimalTimes);
        benchutil::figure("start to window shown (median)",
                          fmt::format("{:.1f} ms, {:.2f}x", agentMs, agentMs / minimalMs),
                          fmt::format("minimal Qt window {:.1f} ms", minimalMs), "<= 1.5x", agentMs <= 1.5 * minimalMs);
    }

    // Both run side by side for the same minute; the agent goes online first.
    std::printf("Resident memory after %d s (agent online):\n", settleSeconds);
    QTemporaryDir home;
    prepareHome(home);
    QProcess agent, minimal;
    for (QProcess *p : {&agent, &minimal}) {
        p->setProcessEnvironment(environmentFor(home, deployment));
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
    }
    agent.start(programs.agent, QStringList());
    if (haveMinimal) minimal.start(programs.minimal, QStringList());
    bool online = false;
    // Waits up to 60 s; the settling time below starts only afterwards, so both programs have been
    // up for at least settleSeconds when sampled.
    for (int i = 0; i < 600 && !online; ++i) {
        online = slurp(work.path() + "/farm.log").find("iam 12345678901234567890") != std::string::npos;
        if (!online) QThread::msleep(100);
    }
    QThread::sleep(settleSeconds);
    const long agentRss = rssKiB(agent.processId());
    const long minimalRss = haveMinimal ? rssKiB(minimal.processId()) : -1;
    std::printf("  %-26s %8.1f MiB%s\n", "vantorell-agent", agentRss / 1024.0, online ? "" : "  (never went online)");
    if (haveMinimal) std::printf("  %-26s %8.1f MiB\n", "minimal Qt Widgets program", minimalRss / 1024.0);
    std::fflush(stdout);
    // A small figure alone isn't enough: the agent must also have come online. The limit is 40 x
    // 1024 = 40960 KiB.
    benchutil::figure(fmt::format("resident memory {} s after start, online", settleSeconds),
                      fmt::format("{:.1f} MiB{}", agentRss / 1024.0, online ? "" : " (offline)"),
                      haveMinimal ? fmt::format("minimal Qt window {:.1f} MiB", minimalRss / 1024.0) : "-", "<= 40 MiB",
                      online && agentRss <= 40 * 1024);
    // Without the yardstick, minimal was never started, and both calls then do nothing.
    for (QProcess *p : {&agent, &minimal}) {
        p->kill();
        p->waitForFinished();
    }
    farm.terminate();
    farm.waitForFinished(10000);
    return 0;
}
