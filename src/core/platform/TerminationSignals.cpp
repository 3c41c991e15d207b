/*
 * Turns SIGTERM, SIGINT and SIGHUP into the requested() signal by way of a pipe. onSignal writes
 * the number, the notifier wakes the event loop, and onReadable reads it back and emits. The pipe
 * and the previous handlers are process-wide, so only the object that made the pipe has a
 * notifier_ and undoes the setup.
 */
#include "core/platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vantorell::platform {

namespace {

// The handler only writes the signal's number to a pipe; the rest happens in
// the event loop.
int wakePipe[2] = {-1, -1};
constexpr int Handled[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous[3];

void onSignal(int number) {
    // The handler may interrupt code between a failed call and its look at errno, so write must
    // not change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}

const char *nameOf(int number) {
    switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

}  // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {
    if (wakePipe[0] >= 0) return;  // another one has them
    // Non-blocking, so the handler never hangs on a full pipe and onReadable's loop ends once the
    // pipe is empty.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(Handled); ++i) ::sigaction(Handled[i], &action, &previous[i]);
    notifier_ = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
}

TerminationSignals::~TerminationSignals() {
    if (!notifier_) return;
    // Handlers go back first, while the pipe is still open for a signal arriving now.
    for (size_t i = 0; i < std::size(Handled); ++i) ::sigaction(Handled[i], &previous[i], nullptr);
    delete notifier_;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

void TerminationSignals::onReadable() {
    unsigned char byte = 0;
    while (::read(wakePipe[0], &byte, 1) == 1) emit requested(QString::fromLatin1(nameOf(byte)));
}

}  // namespace vantorell::platform
