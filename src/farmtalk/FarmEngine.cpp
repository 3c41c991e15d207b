// The engine: one numbered message stream over several connections, the wait
// on all sockets, the wake-up pair and the throughput meters.
#include "farmtalk/FarmTalk.h"

#include "common/FrameList.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace vantorell {

namespace {

// The sequence number in front of every message on the wire.
long long sequenceNumber(const Message &message) {
    // front() on an empty vector is undefined, so this check has to come first.
    if (message.empty()) throw FarmTalkError("Received a message without a sequence number");
    const std::string_view text = message.front().data();
    // One leading minus is skipped, so "-5" starts at index 1. A lone "-" or an empty text then
    // leaves no digits and is refused below.
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // Eighteen digits at most: the largest value, 10^18 - 1, fits a long long, so the
    // multiplication in the loop cannot overflow.
    bool good = i < text.size() && text.size() - i <= 18;
    long long value = 0;
    for (; good && i < text.size(); ++i) {
        good = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + (text[i] - '0');
    }
    if (!good) throw FarmTalkError(fmt::format("Invalid sequence number: {}", listForm({message.front()}, 24)));
    return text[0] == '-' ? -value : value;
}

constexpr double MinimumPause = 0.002;

void sleepSeconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- SocketPair ----------------------------------------------------------------

SocketPair::SocketPair() {
    int fds[2];
    // Both ends are non-blocking, so neither a notifier nor the engine can hang on them, and
    // close-on-exec keeps them out of child programs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        throw SocketError(fmt::format("Unable to make a socket pair, errno={}", errno), errno);
    read_socket = fds[0];
    write_socket = fds[1];
}

SocketPair::~SocketPair() { close(); }

void SocketPair::notify() {
    const char zero = 0;
    // A full pipe means a wake-up is already pending.
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process. Only an interrupted call is repeated.
    do n = ::send(write_socket, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
}

void SocketPair::clear_notifications() {
    for (;;) {
        const ssize_t n = ::recv(read_socket, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A short read, an error or the end of the stream means nothing is left. Exactly 1024
        // bytes may hide more, so the loop reads again.
        if (n < ssize_t(sizeof buffer_)) return;
    }
}

void SocketPair::close() {
    if (read_socket >= 0) close_socket(read_socket);
    if (write_socket >= 0) close_socket(write_socket);
    // With both at -1 a second close, such as the destructor's, does nothing, and txrx leaves the
    // pair out of its wait.
    read_socket = write_socket = -1;
}

// ---- ThroughputMonitor ---------------------------------------------------------

void ThroughputMonitor::record_at(long long units, double now) {
    // Empty records make no slot, so they cannot push an older, useful one out of the four that
    // are kept.
    if (units == 0) return;
    // Slots are two seconds wide: times from 100 up to 102 all add to slot 50. The map is sorted
    // by slot, so erasing from the front drops the oldest.
    slots_[(long long)std::floor(now / 2)] += units;
    while (slots_.size() > 4) slots_.erase(slots_.begin());
}

// At time 101 the current slot is 50, so slots 47 to 50 count. If the largest of them holds 8000
// units, the rate is 4000 per second. The running slot is included, but being half full it cannot
// lower a maximum. Slots are trimmed only when recording, so the lower bound here also skips stale
// ones after a quiet spell. Without a recent slot the rate is 0.
long long ThroughputMonitor::avgrate_at(double now) const {
    const long long current = (long long)std::floor(now / 2);
    long long best = 0;
    for (auto it = slots_.lower_bound(current - 3); it != slots_.end() && it->first <= current; ++it)
        best = std::max(best, it->second);
    return best / 2;
}

// ---- FarmTalk --------------------------------------------------------------------

FarmTalk::FarmTalk(LogFunction log) : _log(std::move(log)), lastrecv_(monotonic()), lastsend_(lastrecv_) {
    // Calling an empty std::function throws, so a missing log becomes one that does nothing and
    // the other methods need no check.
    if (!_log) _log = [](std::string_view) {};
}

FarmTalk::~FarmTalk() { close(); }

void FarmTalk::add_connection(std::unique_ptr<FarmConnection> connection) {
    connection->order = int(_fconns.size());
    if (_fconns.empty()) _ip_addr = connection->addr.host;
    // The reference stays valid after the move below, because only the pointer moves and the
    // connection itself stays where it is.
    FarmConnection &c = *connection;
    _socket_map[c.socket] = &c;
    _fconns.push_back(std::move(connection));
    // Messages the connection decoded before it was added are taken now; txrx collates only after
    // a read, so they could otherwise lie unnoticed.
    collate(c);
}

void FarmTalk::send(Message fields) {
    // The lock covers the queue alone. Numbers are given later, in fill_ready_connections, so
    // queue order decides the sequence.
    std::lock_guard<std::mutex> lock(_queue_lock);
    _outbound_message_queue.push_back(std::move(fields));
}

std::optional<Message> FarmTalk::takePosted() {
    std::lock_guard<std::mutex> lock(_queue_lock);
    if (_outbound_message_queue.empty()) return std::nullopt;
    Message m = std::move(_outbound_message_queue.front());
    _outbound_message_queue.pop_front();
    return m;
}

void FarmTalk::fill_ready_connections(const Producer &producer) {
    for (auto &c : _fconns) {
        // A message is taken only once a connection can take it, so none is
        // lost when every connection is full.
        while (c->ready_to_send && c->outgoing.len() < FillTarget) {
            // takePosted has released the queue lock by the time it returns, so the producer may
            // itself call send() without a deadlock.
            std::optional<Message> next = takePosted();
            if (!next && producer) next = producer();
            // With nothing left to send, the remaining connections need no look either.
            if (!next) return;
            Message numbered;
            numbered.reserve(next->size() + 1);
            // The counter is shared by all connections; the receiver restores the order from it,
            // whichever connection carried the message.
            numbered.emplace_back(std::to_string(_send_sequence));
            for (Field &f : *next) numbered.push_back(std::move(f));
            c->send(numbered);
            if (_debug) _log(fmt::format("send {}: {}", c->order, debugFields(numbered)));
            // Advanced only after the connection has accepted the message, so a throwing send
            // leaves no gap in the numbers.
            ++_send_sequence;
            _last_msg_sent = std::move(numbered);
        }
    }
}

// Moves decoded messages from one connection into the map shared by all, keyed by number. Arrival
// order stops mattering here, and next_incoming_message takes them out in sequence.
void FarmTalk::collate(FarmConnection &c) {
    while (!c.message_list.empty()) {
        Message m = std::move(c.message_list.front());
        c.message_list.pop_front();
        const long long number = sequenceNumber(m);
        // The connection's latest number tells txrx how far it has run ahead of the others.
        c.recv_sequence = number;
        m.erase(m.begin());
        // A number that is still waiting is replaced when it arrives again, so the map holds one
        // message per number.
        _message_collator[number] = std::move(m);
    }
}

std::optional<Message> FarmTalk::next_incoming_message() {
    // If 5 and 7 have arrived and 5 is due, the first call returns 5 and the next returns nothing
    // until 6 has come.
    auto it = _message_collator.find(_recv_sequence);
    if (it == _message_collator.end()) return std::nullopt;
    Message m = std::move(it->second);
    _message_collator.erase(it);
    ++_recv_sequence;
    if (_debug) _log(fmt::format("receive: {}", debugFields(m)));
    _last_msg_received = m;
    return m;
}

size_t FarmTalk::held_bytes() const {
    size_t held = 0;
    for (const auto &c : _fconns) {
        // Unread frames count as encrypted bytes with their framing, decoded messages as field
        // bytes. Messages are moved from stage to stage, so none counts twice.
        held += c->incoming.len();
        for (const Message &m : c->message_list) held += fieldBytes(m);
    }
    for (const auto &entry : _message_collator) held += fieldBytes(entry.second);
    return held;
}

std::vector<Message> FarmTalk::incoming_messages() {
    std::vector<Message> out;
    while (auto m = next_incoming_message()) out.push_back(std::move(*m));
    return out;
}

TxrxResult FarmTalk::txrx(double timeout, SocketPair *socketPair) {
    TxrxResult result;
    const double deadline = monotonic() + timeout;

    for (auto &c : _fconns) {
        if (c->outgoing.len() && c->ready_to_send) {
            _send_monitor.record((long long)c->send());
            lastsend_ = c->lastsend;
            // One write per readiness: what the socket did not take stays in outgoing until poll
            // reports room again.
            c->ready_to_send = false;
        }
    }
    // A connection still ready had nothing to write: then writability tells nothing.
    const bool watchWrite = std::none_of(_fconns.begin(), _fconns.end(), [](auto &c) { return c->ready_to_send; });

    // The two lists run in parallel; a null owner marks the wake-up pair.
    std::vector<pollfd> fds;
    std::vector<FarmConnection *> owners;
    for (;;) {
        // Rebuilt each round, since a read changes which connections are too far ahead to be
        // polled.
        fds.clear();
        owners.clear();
        for (auto &c : _fconns) {
            // With 20 due next, a connection whose last number is 30 is still read, but one at 31
            // is not.
            short events = 0;
            // A connection more than ten messages ahead waits for the others to fill the gap.
            if (c->recv_sequence <= _recv_sequence + 10) events |= POLLIN;
            if (watchWrite) events |= POLLOUT;
            if (!events || c->socket < 0) continue;
            fds.push_back({c->socket, events, 0});
            owners.push_back(c.get());
        }
        if (socketPair && socketPair->read_socket >= 0) {
            fds.push_back({socketPair->read_socket, POLLIN, 0});
            owners.push_back(nullptr);
        }

        // Never negative, so even a timeout of 0 polls once and takes what is already there.
        const double left = std::max(0.0, deadline - monotonic());
        timespec wait;
        wait.tv_sec = time_t(left);
        // 1.25 seconds become 1 second and about 250000000 nanoseconds.
        wait.tv_nsec = long((left - double(wait.tv_sec)) * 1e9);
        const int ready = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
        if (ready < 0 && errno != EINTR) throw FarmTalkError(fmt::format("Waiting on connections failed, errno={}", errno));

        bool done = false;
        size_t missing = 0;  // the most any connection just read still lacks of its frame
        // After an interrupted wait ready is -1 and revents mean nothing, so the scan is skipped
        // and only the deadline is checked.
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            const short got = fds[i].revents;
            if (!got) continue;
            FarmConnection *c = owners[i];
            if (!c) {
                // Undrained bytes would make the next wait return at once.
                socketPair->clear_notifications();
                result.was_interrupted_by_socket_pair = true;
                done = true;
                continue;
            }
            if (got & POLLNVAL) throw FarmTalkError(fmt::format("Connection {} has no valid socket", c->order));
            // Hang-ups and errors are reported unasked; reading then lets the read itself meet the
            // end or the failure.
            if ((fds[i].events & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) {
                _recv_monitor.record((long long)c->receive());
                missing = std::max(missing, c->incoming.grow_hint.value_or(0));
                lastrecv_ = c->lastrecv;
                collate(*c);
                // Only the message due next ends the wait. Later numbers are stored and the wait
                // goes on for the gap.
                if (_message_collator.count(_recv_sequence)) done = true;
            }
            if ((fds[i].events & POLLOUT) && (got & (POLLOUT | POLLERR | POLLHUP))) {
                c->ready_to_send = true;
                done = true;
            }
        }
        const double now = monotonic();
        if (done || now >= deadline) break;
        // Let a large message gather in the socket so the next read takes more
        // of it; but not longer than the rest of the frame needs at the current
        // rate, or a small socket buffer fills and the link idles.
        const double rate = 1.0 + double(_recv_monitor.avgrate());
        // At a rate of 10,000,000 bytes per second the pause is 0.05 s; from 2,000,000 downwards
        // the cap of 0.25 s holds. With 100,000 bytes missing at the first rate it shrinks to 0.01
        // s. A notify during the sleep is not lost: its byte stays in the pair for the next wait.
        double pause = std::min({deadline - now, 500000.0 / rate, 0.25});
        if (missing) pause = std::min(pause, double(missing) / rate);
        // A pause shorter than a scheduler tick gathers little and costs a
        // wake-up; the wait above already returns when bytes arrive.
        if (pause >= MinimumPause) sleepSeconds(pause);
    }
    return result;
}

void FarmTalk::shrink_buffers() {
    for (auto &c : _fconns) c->shrink_buffers();
}

void FarmTalk::close() {
    for (auto &c : _fconns) c->close();
}

void FarmTalk::dump() {
    try {
        // The sequences shown are the next numbers due: after message 7 was sent, the send line
        // reads 8.
        _log(fmt::format("Last receive was {}, sequence={}", listForm(_last_msg_received, 64), _recv_sequence));
        _log(fmt::format("Last send was {}, sequence={}", listForm(_last_msg_sent, 64), _send_sequence));
        const double now = monotonic();
        for (auto &c : _fconns) {
            std::set<long long> pending;
            for (const Message &m : c->message_list) {
                // A message with an unreadable number is left out rather than ending the dump.
                try {
                    pending.insert(sequenceNumber(m));
                } catch (const FarmTalkError &) {
                }
            }
            _log(fmt::format("Connection {} created {:.3f} seconds ago, lastsend={:.3f} seconds ago, "
                             "lastrecv={:.3f} seconds ago, outgoing={}, incoming={}, pending messages={}",
                             c->order, now - c->time_of_creation, now - c->lastsend, now - c->lastrecv,
                             c->outgoing.len(), c->incoming.len(), list_to_losar(pending)));
            _log(fmt::format("Connection {} sent {} bytes and received {} bytes in all", c->order, c->bytes_sent,
                             c->bytes_received));
        }
    } catch (const std::exception &e) {
        _log(fmt::format("Failure while dumping the connection state: {}", e.what()));
        // Only the program's own errors carry a trace; for others the cast gives null.
        if (auto *v = dynamic_cast<const VantorellError *>(&e)) _log(v->trace());
    }
}

}  // namespace vantorell
