// The GUI thread's longest stall while the agent works hard: the real agent
// (start-up controller, window, tractor) runs in this process against the
// reference farm, uploads one job of about 1 GiB, and the window is driven
// the whole time (tabs switched, panels opened, resized, the mouse moved over
// it; the job status table refreshes the farm's 2,000 jobs when it shows
// them). A 1 ms timer on the GUI thread measures every gap between its ticks.
// A watchdog thread samples the GUI thread's stack whenever a tick is 20 ms
// late, so the longest stall is named by what the thread was doing.
//
// Yardstick in the same run: a plain thread sleeping 1 ms at a time, which
// shows how late the shared machine wakes any thread.
//
// The farm runs on this machine too, where a real one never does: its
// decrypting, unpacking and writing compete with the window for the cores.
// --farm-nice N starts it at that nice value, to measure the agent alone.
//
//   bench_gui_freeze [MiB, default 1024] [--farmsim PATH] [--jobs N] [--dir FOLDER] [--farm-nice N]
#include "FarmSimProcess.h"
#include "benchutil.h"
#include "common/Checksum.h"
#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "app/FullAgentController.h"
#include "jobs/JobQueue.h"
#include "tractor/Tractor.h"
#include "ui/window/Window.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;
using benchutil::slurp;

namespace {

double now() { return monotonic(); }

// ---- stack samples of the GUI thread ----------------------------------------

constexpr int MaxFrames = 64;
struct Sample {
    double stallStart = 0;  // the tick the stall began after
    int depth = 0;
    void *frames[MaxFrames];
};
pthread_t guiThread;
std::atomic<bool> sampleWanted{false}, sampleTaken{false};
Sample sampleBuffer;

void takeSample(int) {
    if (!sampleWanted.exchange(false)) return;
    sampleBuffer.depth = ::backtrace(sampleBuffer.frames, MaxFrames);
    sampleTaken = true;
}

std::string frameName(void *address) {
    const boost::stacktrace::frame f(address);
    std::string name = f.name();
    if (name.empty()) name = fmt::format("{}", address);
    if (name.size() > 140) name = name.substr(0, 137) + "...";
    const std::string file = f.source_file();
    if (!file.empty()) name += fmt::format(" ({}:{})", fs::path(file).filename().string(), f.source_line());
    return name;
}

bool isOurs(const std::string &name) { return name.find("vantorell::") != std::string::npos; }

// ---- the run ------------------------------------------------------------------

struct Gaps {
    std::vector<double> ms;
    double longest = 0, longestStart = 0;
    void add(double gap, double start) {
        ms.push_back(gap * 1000);
        if (gap > longest) {
            longest = gap;
            longestStart = start;
        }
    }
    double percentile(double p) const {
        if (ms.empty()) return 0;
        std::vector<double> s = ms;
        const size_t k = std::min(s.size() - 1, size_t(p / 100 * double(s.size())));
        std::nth_element(s.begin(), s.begin() + long(k), s.end());
        return s[k];
    }
};

std::string defaultFarmsim() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools/farmsim/vantorell-farmsim").string();
}

}  // namespace

int main(int argc, char **argv) {
    long long mib = 1024;
    int farmJobs = 2000;
    int farmNice = 0;
    std::string farmsim = defaultFarmsim(), base = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--farmsim" && i + 1 < argc)
            farmsim = argv[++i];
        else if (a == "--jobs" && i + 1 < argc)
            farmJobs = std::max(0, std::atoi(argv[++i]));
        else if (a == "--farm-nice" && i + 1 < argc)
            farmNice = std::clamp(std::atoi(argv[++i]), 0, 19);
        else if (a == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (!a.empty() && std::isdigit((unsigned char)a[0]))
            mib = std::max(16LL, std::atoll(a.c_str()));
        else {
            std::cerr << "usage: bench_gui_freeze [MiB] [--farmsim PATH] [--jobs N] [--dir FOLDER] [--farm-nice N]\n";
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    benchutil::ScratchFolder scratch(base, "bench-gui-freeze");
    if (scratch.path().empty()) return 1;
    const std::string tmp = scratch.path();

    // ---- the farm, with the account's job list filled ----
    const std::string state = tmp + "/farmstate", deploymentFile = tmp + "/deployment.json";
    const std::string farmOut = tmp + "/farmsim.out";
    // nice runs the farm in its own process: the pid is the farm's.
    const pid_t farm =
        farmNice > 0
            ? testsupport::spawnChild({"/usr/bin/nice", "-n", std::to_string(farmNice), farmsim, "--state", state,
                                       "--listen", "127.0.0.1:0", "--write-deployment", deploymentFile},
                                      farmOut)
            : testsupport::spawnFarmSim({farmsim, state, {0}, {"--write-deployment", deploymentFile}, farmOut, {}});
    for (const double start = now(); slurp(farmOut).find("listening on") == std::string::npos;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (now() - start > 120 || ::waitpid(farm, nullptr, WNOHANG) == farm) {
            std::cerr << "the farm did not start\n" << slurp(farmOut);
            return 1;
        }
    }
    const std::string guid = "12345678901234567890";
    {
        std::vector<std::string> args = {farmsim, "ctl", "--state", state, "add-job"};
        for (int i = 0; i < farmJobs; ++i)
            args.push_back(nlohmann::json{
                {"jobname", fmt::format("job{}", 500000 + i)},
                {"agentguid", guid + "-benchhost"},
                {"renderapp", "Maya 2024"},
                {"framecount", 100 + i % 900},
                {"clientstate", i % 7 ? "rendering" : "finished"},
                {"outputfolder",
                 tmp + "/out"}}.dump());
        if (farmJobs > 0 && benchutil::run(args) != 0)
            std::cerr << "the farm did not take the " << farmJobs << " jobs\n";
    }

    // ---- the job to upload ----
    const std::string folder = tmp + "/job";
    std::vector<std::pair<std::string, long long>> files;
    {
        const std::string pool = benchutil::textPool(8 << 20);
        std::vector<char> buffer(1 << 20);
        const long long total = mib << 20;
        long long made = 0;
        for (int i = 0; made < total; ++i) {
            const long long size = std::min(total - made, i % 4 == 0 ? 96LL << 20 : 4LL << 20);
            const std::string rel = fmt::format("data/f{:04d}.{}", i, i % 2 ? "exr" : "ma");
            fs::create_directories(fs::path(folder + "/" + rel).parent_path());
            const int fd = ::open((folder + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            benchutil::Random r{uint64_t(i)};
            for (long long done = 0; done < size; done += (long long)buffer.size()) {
                const size_t n = size_t(std::min<long long>(size - done, (long long)buffer.size()));
                if (i % 2)
                    r.fill(buffer.data(), n);
                else
                    std::memcpy(buffer.data(), pool.data() + size_t(done % (long long)(pool.size() - n)), n);
                if (::write(fd, buffer.data(), n) != ssize_t(n)) return 1;
            }
            ::close(fd);
            files.push_back({rel, size});
            made += size;
        }
    }

    // ---- the agent's world ----
    fs::create_directories(tmp + "/home/.local/share/Vantorell");
    fs::create_directories(tmp + "/run");
    ::setenv("HOME", (tmp + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp + "/home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp + "/run").c_str(), 1);
    ::setenv("VANTORELL_DEPLOYMENT", deploymentFile.c_str(), 1);
    if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    {
        std::ofstream ini(tmp + "/home/.local/share/Vantorell/Vantorell Agent.ini");
        ini << "[Main]\n    AgentGUID = " << guid << "\n";
    }
    std::cout << fmt::format("{} files, {} MiB, {} jobs at the farm (nice {}); the agent's log is in {}\n",
                             files.size(), mib, farmJobs, farmNice, tmp + "/home/.local/share/Vantorell/logs")
              << std::flush;

    guiThread = ::pthread_self();
    struct sigaction sa {};
    sa.sa_handler = takeSample;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR2, &sa, nullptr);
    {
        void *warm[4];
        ::backtrace(warm, 4);  // loads libgcc before any signal needs it
    }

    // Shared between the GUI thread (ticks), the watchdog and the driver.
    std::atomic<double> lastTick{0};
    std::atomic<bool> measuring{false}, done{false};
    std::mutex samplesMutex;
    std::vector<Sample> samples;
    Gaps gui, yard;
    std::atomic<double> uploadStart{0}, uploadEnd{0};

    // The watchdog: a stack sample every 10 ms of a stall of 20 ms or more.
    std::thread watchdog([&] {
        double lastSampleFor = -1, lastSampleAt = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (!measuring) continue;
            const double tick = lastTick, t = now();
            if (t - tick < 0.020 || (tick == lastSampleFor && t - lastSampleAt < 0.010)) continue;
            sampleTaken = false;
            sampleWanted = true;
            ::pthread_kill(guiThread, SIGUSR2);
            for (int i = 0; i < 200 && !sampleTaken; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!sampleTaken) {
                sampleWanted = false;
                continue;
            }
            Sample s = sampleBuffer;
            s.stallStart = tick;
            std::lock_guard lock(samplesMutex);
            samples.push_back(s);
            lastSampleFor = tick;
            lastSampleAt = t;
        }
    });
    // The yardstick: how late a plain thread wakes from 1 ms sleeps.
    std::thread yardstick([&] {
        double last = now();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double t = now();
            if (measuring) yard.add(t - last, last);
            last = t;
        }
    });

    // Once the application exists: the ticks, the driver and the upload.
    std::thread starter([&] {
        while (!QCoreApplication::instance()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
            auto *ticker = new QTimer(qApp);
            ticker->setTimerType(Qt::PreciseTimer);
            ticker->setInterval(1);
            QObject::connect(ticker, &QTimer::timeout, [&] {
                const double t = now(), last = lastTick;
                if (measuring && last > 0) gui.add(t - last, last);
                lastTick = t;
            });
            ticker->start();

            // Wait for the window and the first conversation, then start.
            auto *driver = new QTimer(qApp);
            driver->setInterval(120);
            auto step = std::make_shared<int>(0);
            QObject::connect(driver, &QTimer::timeout, [&, step, driver] {
                Window *window = nullptr;
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *candidate = qobject_cast<Window *>(w)) window = candidate;
                if (!window || !window->isVisible()) return;
                if (!measuring) {
                    if (!window->parts.state.isOnline()) return;
                    // Queue the job on a worker: the GUI thread never waits on the disk.
                    measuring = true;
                    uploadStart = now();
                    std::thread([&, farm = &window->parts.farm] {
                        JobQueue queue(folders().ini);
                        std::vector<jobqueue::FileInfo> infos;
                        for (const auto &[rel, size] : files) {
                            const Corroboration c = corroboration(folder + "/" + rel);
                            infos.push_back({rel, c.size, c.mtime});
                        }
                        queue.add_job(Job::from_map({{"jobname", "job424242"},
                                                     {"renderapp", "Blender 3.6"},
                                                     {"jobfolder", folder},
                                                     {"agentguid", guid + "-benchhost"}}),
                                      infos);
                        farm->pickup_new_job();
                        while (!done) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(500));
                            if (queue.jobs(true, true).empty()) {
                                uploadEnd = now();
                                break;
                            }
                        }
                    }).detach();
                }
                if (uploadEnd > 0) {
                    done = true;
                    driver->stop();
                    QCoreApplication::exit(0);
                    return;
                }
                // What a user does meanwhile: a different action each step.
                switch ((*step)++ % 10) {
                case 0: window->showHome(); break;
                case 1: window->showJobSubmit(); break;
                case 2: window->showJobStatus(); break;
                case 3: window->toggleSettingsPanel(); break;
                case 4: window->closePanels(); break;
                case 5: window->toggleNotesPanel(); break;
                case 6: window->closePanels(); break;
                case 7:
                    window->resize(window->width() == 1100 ? 1280 : 1100, window->height() == 760 ? 820 : 760);
                    break;
                default: window->showJobStatus(); break;
                }
                // The mouse over the window, in a sweep of its width.
                const QPoint at(20 + (*step * 97) % std::max(40, window->width() - 40),
                                20 + (*step * 53) % std::max(40, window->height() - 40));
                QWidget *under = window->childAt(at);
                QWidget *target = under ? under : window;
                QMouseEvent move(QEvent::MouseMove, target->mapFrom(window, at), window->mapToGlobal(at), Qt::NoButton,
                                 Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(target, &move);
                window->update();
            });
            driver->start();
        });
    });

    int status = 0;
    {
        char *args[] = {argv[0], nullptr};
        int agentArgc = 1;
        FullAgentController controller(agentArgc, args);
        status = controller.run();
    }
    done = true;
    starter.join();
    watchdog.join();
    yardstick.join();

    // ---- figures ----
    const double seconds = uploadEnd - uploadStart;
    std::cout << fmt::format(
        "\nagent status {}; upload of {} MiB took {:.1f} s ({:.1f} MB/s) while the window was driven\n", status, mib,
        seconds, seconds > 0 ? double(mib << 20) / 1e6 / seconds : 0.0);
    std::cout << fmt::format(
        "GUI thread, 1 ms timer: {} ticks, longest gap {:.1f} ms, 99th percentile {:.1f} ms, 99.9th {:.1f} ms\n",
        gui.ms.size(), gui.longest * 1000, gui.percentile(99), gui.percentile(99.9));
    std::cout << fmt::format("yardstick, a plain thread's 1 ms sleeps: longest {:.1f} ms, 99th percentile {:.1f} ms\n",
                             yard.longest * 1000, yard.percentile(99));
    std::cout << fmt::format("load average at the end: {}", slurp("/proc/loadavg"));

    // What the GUI thread did during the longest stall.
    std::vector<Sample> during;
    for (const Sample &s : samples)
        if (s.stallStart == gui.longestStart) during.push_back(s);
    std::cout << fmt::format("\nlongest stall: {} stack sample(s) taken during it\n", during.size());
    std::map<std::string, int> ourFrames;
    for (const Sample &s : during) {
        // Frames 0-2 are this handler and the signal trampoline.
        for (int i = 2; i < s.depth; ++i) {
            const std::string name = frameName(s.frames[i]);
            if (isOurs(name)) {
                ++ourFrames[name];
                break;
            }
        }
    }
    if (!during.empty()) {
        std::cout << "  the first sample, innermost first:\n";
        for (int i = 2; i < during.front().depth && i < 26; ++i)
            std::cout << "    " << frameName(during.front().frames[i]) << "\n";
        std::cout << "  the innermost agent frame of each sample:\n";
        for (const auto &[name, count] : ourFrames) std::cout << fmt::format("    {} x {}\n", count, name);
        if (ourFrames.empty()) std::cout << "    none: the thread was in the event loop's wait or in Qt only\n";
    } else {
        std::cout << "  none: the stall was under 20 ms, or the thread was not scheduled while the watchdog asked\n";
    }
    // The stalls over 50 ms by their innermost agent frame.
    std::map<std::string, int> causes;
    std::map<double, bool> seen;
    for (const Sample &s : samples) {
        if (seen[s.stallStart]) continue;
        seen[s.stallStart] = true;
        std::string cause = "event loop wait or Qt only";
        for (int i = 2; i < s.depth; ++i) {
            const std::string name = frameName(s.frames[i]);
            if (isOurs(name)) {
                cause = name;
                break;
            }
        }
        ++causes[cause];
    }
    std::cout << fmt::format("\nstalls of 20 ms or more: {}, by the first sample's innermost agent frame:\n",
                             seen.size());
    for (const auto &[cause, count] : causes) std::cout << fmt::format("  {} x {}\n", count, cause);
    std::cout << fmt::format("\ntarget: no stall over 50 ms: {} (longest {:.1f} ms)\n",
                             gui.longest <= 0.050 ? "met" : "MISSED", gui.longest * 1000)
              << std::flush;
    benchutil::figure(fmt::format("GUI thread's longest stall, upload and {} jobs", farmJobs),
                      fmt::format("{:.1f} ms", gui.longest * 1000),
                      fmt::format("plain thread's 1 ms sleeps {:.1f} ms", yard.longest * 1000), "<= 50 ms",
                      gui.longest <= 0.050);

    ::kill(farm, SIGTERM);
    ::waitpid(farm, nullptr, 0);
    scratch.removeNow();
    std::fflush(nullptr);
    std::_Exit(0);
}
