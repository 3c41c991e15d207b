// The job status tab at a studio's scale against the reference farm: the
// whole path of a refresh (the request, reading the reply, the rows, the
// model's changes, the summary, drawing) at 2,000 and 20,000 jobs, the tab
// shown. Prints, per refresh, the CPU the whole agent process spends beyond
// what it spends idle with an empty list, beside parsing the same reply
// bytes with the JSON library alone; the heap the list adds; and the longest
// the GUI thread went without turning its event loop during the refreshes.
//
//   bench_jobtable_farm [path to vantorell-farmsim] [--jobs N ...] [--refreshes N]
#include "FarmSimProcess.h"
#include "benchtractor.h"
#include "benchutil.h"
#include "selfstats.h"
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "tractor/Tractor.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <malloc.h>
#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;

namespace {

double heapMiB() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the event loop until `done` or `seconds` pass; the loop sleeps in
// between, as the agent's does, so the bench adds next to nothing.
bool pump(const std::function<bool()> &done, double seconds) {
    if (done()) return true;
    QEventLoop loop;
    QTimer look, limit;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    look.start(50);
    limit.setSingleShot(true);
    limit.start(int(seconds * 1000));
    loop.exec();
    return done();
}

// The GUI thread's longest gap between two turns of its event loop.
class StallWatch {
public:
    StallWatch() {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_) worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
    }
    void start() {
        clock_.start();
        last_ = 0;
        worst_ = 0;
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return double(worst_) / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0, worst_ = 0;
};

// CPU seconds of this process's GUI thread and of all its other threads.
std::map<std::string, double> threadSeconds() {
    std::map<std::string, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        const std::string stat = benchutil::slurp((task.path() / "stat").string());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name =
            task.path().filename().string() == std::to_string(::getpid()) ? "GUI thread" : "others";
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[name] += (utime + stime) / tick;
    }
    return out;
}

struct Figures {
    double cpuMs = 0;    // per refresh, whole process
    double stallMs = 0;  // longest GUI stall
    double heapMiB = 0;  // heap in use once the list is shown
    double parseMs = 0;  // the JSON library alone on the same bytes
    double replyMiB = 0;
    std::map<std::string, double> threadMs;  // per refresh: the GUI thread, the others
    double changedRows = 0;                  // per refresh: rows whose cells changed (the farm renders)
};

// Runs `refreshes` refreshes of a shown tab and measures them.
Figures measure(Tractor &tractor, JobStatusTab &tab, int refreshes, int jobs) {
    Figures f;
    const int before = tab.refreshCount();
    // Settle on the list first: the first refresh builds the table.
    pump([&] { return tab.refreshCount() >= before + 2 && tab.model()->rowCount() >= jobs; }, 300);
    pump([] { return false; }, 0.5);
    malloc_trim(0);
    f.heapMiB = heapMiB();
    // The CPU first, with nothing else running; the stalls in refreshes of their own.
    long long changed = 0;
    const auto counting =
        QObject::connect(tab.model(), &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex &from, const QModelIndex &to) { changed += to.row() - from.row() + 1; });
    const double cpu0 = benchutil::cpuSeconds();
    const auto threads0 = threadSeconds();
    int start = tab.refreshCount();
    pump([&] { return tab.refreshCount() >= start + refreshes + 1; }, 60.0 * refreshes);
    const int done = tab.refreshCount() - start - 1;
    QObject::disconnect(counting);
    f.changedRows = double(changed) / std::max(1, done);
    f.cpuMs = 1000.0 * (benchutil::cpuSeconds() - cpu0) / std::max(1, done);
    for (const auto &[name, seconds] : threadSeconds()) {
        const auto before = threads0.find(name);
        const double used = seconds - (before == threads0.end() ? 0.0 : before->second);
        if (used > 0) f.threadMs[name] = 1000.0 * used / std::max(1, done);
    }
    StallWatch stalls;
    start = tab.refreshCount();
    stalls.start();
    pump([&] { return tab.refreshCount() >= start + 4; }, 240);
    f.stallMs = stalls.stop();

    // The yardstick: the same reply's bytes through the JSON library alone.
    std::promise<FarmResult<Message>> answer;
    tractor.send_raw(tractor.job_list_request().raw(),
                     [&answer](FarmResult<Message> m) { answer.set_value(std::move(m)); });
    auto reply = answer.get_future();
    while (reply.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QApplication::processEvents();
    const FarmResult<Message> raw = reply.get();
    if (raw && raw->size() > 1) {
        const std::string bytes = (*raw)[1].str();
        f.replyMiB = double(bytes.size()) / (1024.0 * 1024.0);
        std::vector<double> parse;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            const auto doc = nlohmann::ordered_json::parse(bytes);
            parse.push_back(double(t.nsecsElapsed()) / 1e6);
            if (doc.size() == 0) std::cerr << "empty reply\n";
        }
        f.parseMs = median(parse);
    }
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    std::string farmsim = fs::path(argv[0]).parent_path().parent_path() / "tools/farmsim/vantorell-farmsim";
    std::vector<int> sizes;
    int refreshes = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc)
            sizes.push_back(std::stoi(argv[++i]));
        else if (a == "--refreshes" && i + 1 < argc)
            refreshes = std::stoi(argv[++i]);
        else
            farmsim = a;
    }
    if (sizes.empty()) sizes = {2000, 20000};
    std::signal(SIGPIPE, SIG_IGN);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QTemporaryDir tmp;
    const std::string root = tmp.path().toStdString();
    const std::string state = root + "/farm";
    fs::create_directories(state);
    std::ofstream(state + "/accounts.json") << R"({"bench42": "Active", "other77": "Active"})";
    testsupport::seedTestKeys(state);
    const std::string deploymentFile = root + "/deployment.json";
    testsupport::FarmSimOptions o;
    o.binary = farmsim;
    o.state = state;
    o.extra = {"--write-deployment", deploymentFile};
    o.output = root + "/farm.log";
    testsupport::FarmSimProcess farm(o);
    const Deployment d = parseDeployment(benchutil::slurp(deploymentFile), deploymentFile);
    // The tractor's; the tab is given its own.
    loadFarmDefaults(farmSettings(), d);
    FarmSettings tabSettings;
    iniSettings().open(root + "/Vantorell Agent.ini");
    iniSettings().setHostName(std::string("bench"));
    AgentState agentState;
    agentState.setBareAgentGuid(std::string("bench42"));
    tabSettings.set("JobStatusRefreshInterval", 1000);
    Folders places = vantorell::folders();
    places.ini = root;
    vantorell::folders() = places;

    std::atomic<bool> online{false};
    TractorSetup s = benchutil::benchTractorSetup(d, root, "bench42-bench", online, 30.0);

    int code = 0;
    {
        Tractor tractor(s);
        tractor.start();
        if (!pump([&] { return online.load(); }, 30)) {
            std::cerr << "the tractor did not go online\n" << farm.output();
            return 1;
        }
        agentState.setIsOnline(true);
        Images pictures;
        Animator animator;
        DesktopCalls desktop = DesktopCalls::real();
        JobStatusTab tab(
            nullptr, [] { return true; }, tractor, agentState, tabSettings, KitParts{pictures, animator, desktop});
        tab.resize(1920, 1000);
        tab.show();

        fmt::print("jobtable against the farm: {} refreshes a second apart per size, tab shown at 1920x1000\n",
                   refreshes);
        const Figures idle = measure(tractor, tab, refreshes, 0);
        fmt::print("  empty list:      {:7.1f} ms CPU per refresh (the baseline taken off below)\n", idle.cpuMs);
        int added = 0;
        for (const int size : sizes) {
            // Mixed states, a fifth of them another account's.
            const int mine = size * 4 / 5 - added * 4 / 5, theirs = size / 5 - added / 5;
            const auto add = [&](const std::string &account, int n) {
                for (int left = n; left > 0; left -= 5000)
                    farm.ctl({"add-jobs", account, std::to_string(std::min(left, 5000)),
                              "rendering,held,waiting,downloaded,cancelled,rendering,merging"});
            };
            add("bench42", mine);
            add("other77", theirs);
            farm.ctl({"link-accounts", "bench42", "other77"});
            added = size;
            const Figures f = measure(tractor, tab, refreshes, size);
            const double cpu = f.cpuMs - idle.cpuMs;
            fmt::print(
                "  {:6} jobs: {:7.1f} ms CPU per refresh, {:.2f}x the bare parse ({:.1f} ms of a {:.1f} MiB "
                "reply); heap +{:.1f} MiB over the empty list; longest GUI stall {:.1f} ms\n",
                size, cpu, f.parseMs > 0 ? cpu / f.parseMs : 0.0, f.parseMs, f.replyMiB, f.heapMiB - idle.heapMiB,
                f.stallMs);
            if (size == 2000 || size == 20000) {
                const double limit = size == 2000 ? 30 : 250;
                const bool parseOk = size != 2000 || (f.parseMs > 0 && cpu <= 2 * f.parseMs);
                benchutil::figure(
                    fmt::format("agent CPU per job-list refresh, {} jobs", size),
                    fmt::format("{:.1f} ms, {:.1f}x the parse", cpu, f.parseMs > 0 ? cpu / f.parseMs : 0.0),
                    fmt::format("bare parse {:.1f} ms", f.parseMs), size == 2000 ? "<= 30 ms and <= 2x" : "<= 250 ms",
                    cpu <= limit && parseOk);
            }
            std::string threads;
            for (const auto &[name, ms] : f.threadMs) threads += fmt::format(" {} {:.1f}", name, ms);
            fmt::print("          of which (ms per refresh, idle included):{}; rows changed per refresh {:.0f}\n",
                       threads, f.changedRows);
            if (tab.model()->rowCount() < size) {
                std::cerr << "the table shows " << tab.model()->rowCount() << " of " << size << " jobs\n";
                code = 1;
            }
        }
        tractor.start_stopping();
        tractor.join();
    }
    farm.stop();
    return code;
}
