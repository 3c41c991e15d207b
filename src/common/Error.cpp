#include "common/Error.h"

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorell {

namespace {

// Names and places every frame: "  #0 name at file:line". Resolving maps the
// program's debug information and parses it into tables libbacktrace keeps
// for the rest of the process (one set per thread that ever resolves), so
// this only ever runs in a short-lived child (see resolveInChild).
std::string formatTrace(const boost::stacktrace::stacktrace &st) {
    std::string out;
    int n = 0;
    for (const auto &returnTo : st) {
        // Each address is where a call returns to, which may already be the
        // next line, or past a call that never returns, the next function:
        // the call itself is the byte before.
        const auto *address = static_cast<const char *>(returnTo.address());
        const boost::stacktrace::frame frame(address ? address - 1 : address);
        out += "  #" + std::to_string(n++) + ' ' + frame.name();
        const std::string file = frame.source_file();
        if (!file.empty()) out += " at " + file + ':' + std::to_string(frame.source_line());
        out += '\n';
    }
    return out;
}

// The frames with what this process knows without debug information: the
// exported symbol's name, or the address and the module holding it.
std::string formatUnresolved(const boost::stacktrace::stacktrace &st) {
    std::string out;
    int n = 0;
    for (const auto &frame : st) {
        out += "  #" + std::to_string(n++) + ' ';
        Dl_info info{};
        // The call, as in formatTrace; the address printed is the one returned to.
        const auto *call = static_cast<const char *>(frame.address());
        const bool known = call && dladdr(call - 1, &info) != 0;
        char address[32];
        std::snprintf(address, sizeof address, "%p", frame.address());
        if (known && info.dli_sname) {
            out += boost::core::demangle(info.dli_sname);
        } else {
            out += address;
            if (known && info.dli_fname) out += std::string(" in ") + info.dli_fname;
        }
        out += '\n';
    }
    return out;
}

bool writeAll(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// A child stuck on a lock some other thread held at the fork is given up on.
constexpr std::chrono::seconds resolveTimeLimit{20};

// Resolves the frames in a forked child, which shares the addresses, and
// reads the text back: the debug information is mapped and parsed there and
// goes away with the child. Without a usable child the frames are written
// unresolved rather than not at all.
std::string resolveInChild(const boost::stacktrace::stacktrace &st) {
    if (st.empty()) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return formatUnresolved(st);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return formatUnresolved(st);
    }
    if (pid == 0) {
        // Only this thread lives on here; leave without running anything of
        // the parent's shutdown.
        ::close(fds[0]);
        bool ok = false;
        try {
            ok = writeAll(fds[1], formatTrace(st));
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + resolveTimeLimit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            complete = true;
            break;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A parent that lets the system reap its children gets no status back.
    const bool succeeded = waited == pid ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : errno == ECHILD;
    if (!complete || !succeeded) return formatUnresolved(st);
    return text;
}

}  // namespace

struct VantorellError::Trace {
    boost::stacktrace::stacktrace frames;
    std::once_flag resolved;
    std::string text;
};

__attribute__((noinline)) VantorellError::VantorellError(const std::string &what)
    : std::runtime_error(what), trace_(std::make_shared<Trace>()) {
    trace_->frames = boost::stacktrace::stacktrace(1, 64);
}

const std::string &VantorellError::trace() const {
    std::call_once(trace_->resolved, [this] { trace_->text = resolveInChild(trace_->frames); });
    return trace_->text;
}

std::string currentStackTrace(int skip) {
    return resolveInChild(boost::stacktrace::stacktrace(size_t(skip), size_t(64)));
}

}  // namespace vantorell
