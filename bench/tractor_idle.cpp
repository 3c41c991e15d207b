// What an idle agent costs: a tractor connected to vantorell-farmsim on
// loopback with nothing to send, watched for a while. Prints the process's
// CPU time and its threads' voluntary wake-ups (context switches) per second.
//
//   bench_tractor_idle [path to vantorell-farmsim] [--seconds N]
#include "selfstats.h"
#include "FarmSimProcess.h"
#include "benchtractor.h"
#include "benchutil.h"
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "tractor/Tractor.h"

#include <fmt/format.h>

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vantorell;
namespace fs = std::filesystem;

using benchutil::cpuSeconds;
using benchutil::wakeUps;

namespace {

using benchutil::slurp;

}  // namespace

int main(int argc, char **argv) {
    // Two levels up from the executable: /b/bench/bench_tractor_idle looks for
    // /b/tools/farmsim/vantorell-farmsim. A plain argument replaces this path.
    std::string farmsim = fs::path(argv[0]).parent_path().parent_path() / "tools/farmsim/vantorell-farmsim";
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else
            farmsim = a;
    }
    // With SIGPIPE ignored, a write to a connection the other end has closed returns an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir tmp;
    const std::string root = tmp.path().toStdString();
    const std::string state = root + "/farm";
    fs::create_directories(state);
    // The account is in place before the farm starts, under the name that begins the tractor's id
    // below, "idle42-bench".
    std::ofstream(state + "/accounts.json") << R"({"idle42": "Active"})";
    const std::string deploymentFile = root + "/deployment.json";

    const pid_t farm = testsupport::spawnFarmSim(
        {farmsim, state, {0}, {"--write-deployment", deploymentFile}, root + "/farm.log", {}});
    // Up to 100 tries 100 ms apart, about 10 s in all; the wait ends as soon as the deployment
    // file has content.
    for (int i = 0; i < 100 && slurp(deploymentFile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    // With WNOHANG, waitpid returns the farm's pid only if it has already exited, so this also
    // catches a farm that wrote its file and then died.
    if (slurp(deploymentFile).empty() || waitpid(farm, &status, WNOHANG) == farm) {
        std::cerr << "vantorell-farmsim did not start (" << farmsim << ")\n" << slurp(root + "/farm.log");
        return 1;
    }
    const Deployment d = parseDeployment(slurp(deploymentFile), deploymentFile);
    loadFarmDefaults(farmSettings(), d);

    // Atomic because this thread polls it while the tractor is running.
    std::atomic<bool> online{false};
    TractorSetup s = benchutil::benchTractorSetup(d, root, "idle42-bench", online);

    // The result is kept rather than returned at once, so a failed run also stops the tractor and
    // reaps the farm.
    int code = 0;
    {
        Tractor tractor(s);
        tractor.start();
        // Gives the tractor about 20 s (200 x 100 ms) to come online.
        for (int i = 0; i < 200 && !online; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!online) {
            std::cerr << "the tractor did not go online\n" << slurp(root + "/farm.log");
            code = 1;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(2));  // let the opening steps settle
            const double cpu0 = cpuSeconds();
            const long long wake0 = wakeUps();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            // The rates use the measured time, since a sleep may overrun. With 0.06 s of CPU and
            // 30 wake-ups over 60 s, the line shows 0.100% and 0.50/s.
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double cpu = cpuSeconds() - cpu0;
            // The bench's own sleeping main thread adds one wake-up at most.
            const long long wakes = wakeUps() - wake0;
            fmt::print(
                "idle tractor over {:.1f} s: CPU {:.3f} s ({:.3f}% of one core), {} wake-ups ({:.2f}/s), "
                "still online: {}\n",
                wall, cpu, 100 * cpu / wall, wakes, wakes / wall, online ? "yes" : "no");
        }
        // Both branches come through here: the tractor is told to stop and joined before the scope
        // destroys it, and the farm is ended after that.
        tractor.start_stopping();
        tractor.join();
    }
    kill(farm, SIGTERM);
    waitpid(farm, &status, 0);
    return code;
}
