// vantorell-farmsim --state DIR [--listen HOST:PORT]... [--web HOST:PORT] [--write-deployment FILE]
//                   [--render-seconds-per-frame S]
// vantorell-farmsim ctl --state DIR <verb> [arguments]...
#include "FarmCtl.h"
#include "FarmServer.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

using namespace vantorell;
using namespace vantorell::farmsim;

namespace {

// A signal handler receives only the signal number, so main leaves the address of its stack-owned
// server here for onSignal to find.
farmsim::FarmServer *theServer = nullptr;

void onSignal(int) {
    if (theServer) theServer->stop();
}

int usage() {
    std::cerr << "usage: vantorell-farmsim --state DIR [--listen HOST:PORT]... [--web HOST:PORT]"
                 " [--write-deployment FILE] [--render-seconds-per-frame S]\n"
                 "       vantorell-farmsim ctl --state DIR <verb> [arguments]...\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl") {
        // The four required words are "ctl", "--state", the folder and a verb, which makes args[2]
        // and args[3] valid below. Unlike the server's options, "--state" must come first here.
        if (args.size() < 4 || args[1] != "--state") return usage();
        // Publishing packs and signs a whole build: it may take a while on a busy machine.
        const double timeout = args[3] == "publish" ? 600 : 10;
        const CtlAnswer a = sendControl(args[2], std::vector<std::string>(args.begin() + 3, args.end()), timeout);
        (a.ok ? std::cout : std::cerr) << a.answer << std::endl;
        return a.ok ? 0 : 1;
    }
    ServerOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Each option takes a value, so a name in last place is a usage error. With "--state DIR
        // --web" there are 3 words: at i = 2, i + 1 reaches 3 and parsing ends before ++i could
        // run past the end.
        if (i + 1 >= args.size()) return usage();
        const std::string &v = args[++i];
        if (a == "--state") {
            options.stateDir = v;
        } else if (a == "--listen") {
            const auto address = parseHostPort(v);
            if (!address) return usage();
            // Repeated "--listen" options add up, while for the others the last value given wins.
            options.listen.push_back(*address);
        } else if (a == "--web") {
            const auto address = parseHostPort(v);
            if (!address) return usage();
            options.web = *address;
        } else if (a == "--write-deployment") {
            options.deploymentFile = v;
        } else if (a == "--render-seconds-per-frame") {
            try {
                options.secondsPerFrame = std::stod(v);
            } catch (...) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (options.stateDir.empty()) return usage();
    // Writing to a socket whose peer has closed would otherwise end the whole process; ignored,
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Frames are drawn into images; the farm never shows a window.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt keeps a reference to this count, so it must outlive app. A count of 1 shows Qt only the
    // program name, not the farm's own options.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    try {
        FarmServer server(options);
        // Set before the handlers are installed, and those before start(), so a signal arriving
        // during startup already reaches stop().
        theServer = &server;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        server.start();
        server.run();
        theServer = nullptr;
    } catch (const std::exception &e) {
        std::cerr << "vantorell-farmsim: " << e.what() << std::endl;
        // Failures while running exit with 1, distinct from the 2 of a usage error.
        return 1;
    }
    return 0;
}
