// FarmTalk throughput over loopback: 1 GiB of 128 KiB "corralwrite2"
// messages through one connection and through four, sender and receiver on
// their own threads, next to what one core does with AES-256-CBC.
//
//   bench_farmtalk [MiB to send, default 1024]
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vantorell;

namespace {

// Totals are cut down to whole multiples of this size, and the receiver takes any other payload
// length as damage.
constexpr size_t Chunk = 128 * 1024;

// The 16384-byte column of `openssl speed -evp aes-256-cbc`, in MB/s.
double opensslSpeed() {
    FILE *p = ::popen("openssl speed -seconds 3 -bytes 16384 -evp aes-256-cbc 2>/dev/null", "r");
    if (!p) return 0;
    char line[512];
    // Stays 0 when openssl can't be run or prints no matching line; main then shows the ratios as
    // 0.00 instead of dividing by it.
    double mbps = 0;
    while (std::fgets(line, sizeof line, p)) {
        // "AES-256-CBC   1234567.89k"
        if (std::strncmp(line, "AES-256-CBC", 11) == 0 || std::strncmp(line, "aes-256-cbc", 11) == 0) {
            const char *v = line + 11;
            double k = 0;
            // The table counts in thousands of bytes per second, so 1234567.89k becomes about
            // 1234.6 MB/s.
            if (std::sscanf(v, " %lfk", &k) == 1) mbps = k / 1000.0;
        }
    }
    ::pclose(p);
    return mbps;
}

// Returns the connecting end first, then the accepted end. The zeroed port lets the kernel pick a
// free one, which getsockname reads back, so the order bind, listen, getsockname, connect matters.
std::pair<int, int> loopbackPair() {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(l, 4);
    ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    // One thread can do both ends because the kernel completes the connect from the listen
    // backlog, before accept is called.
    const int c = make_socket().connect({"127.0.0.1", ntohs(a.sin_port)}, 5);
    // On Linux an accepted socket does not inherit the non-blocking flag from its listener, so it
    // is requested here.
    const int s = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
    ::close(l);
    return {c, s};
}

// Counts the calling thread only, so both readings of a difference must be taken on the thread
// being measured.
double threadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Result {
    double seconds = 0;
    double senderCpu = 0;
    double receiverCpu = 0;
    size_t bytes = 0;
    bool intact = true;
};

// Sends `totalBytes` from one engine to the other; the figures of that transfer.
Result transfer(FarmTalk &sender, FarmTalk &receiver, const std::string &payload, size_t totalBytes) {
    // 1024 MiB makes 8192 messages; the warm-up's 128 MiB makes 1024.
    const size_t messages = totalBytes / Chunk;
    Result result;
    const double t0 = monotonic();
    // This thread writes bytes, receiverCpu and intact while the sending thread writes other
    // fields, so result needs no lock as long as nothing reads it before the join.
    std::thread rx([&] {
        const double c0 = threadCpu();
        size_t got = 0, count = 0;
        while (count < messages) {
            receiver.txrx(0.5);
            for (auto &m : receiver.incoming_messages()) {
                // The length is checked in full but only the first 64 bytes are compared, which
                // keeps the check's share of the receiver's CPU time small. A damaged message
                // still counts towards the total, so the loop can end.
                if (m.size() != 4 || m[0] != "corralwrite2" || m[2].size() != Chunk ||
                    std::memcmp(m[2].data().data(), payload.data(), 64) != 0)
                    result.intact = false;
                got += m[2].size();
                ++count;
            }
        }
        result.bytes = got;
        result.receiverCpu = threadCpu() - c0;
    });
    const double c0 = threadCpu();

    size_t produced = 0;
    // An empty optional tells the engine there is nothing more to send.
    auto producer = [&]() -> std::optional<Message> {
        if (produced == messages) return std::nullopt;
        ++produced;
        return Message{"corralwrite2", fmt::format("file{}.bin", produced), Field::view(payload), "raw"};
    };
    auto pending = [&] {
        for (size_t i = 0; i < sender.connections(); ++i)
            if (sender.connection(i).outgoing.len()) return true;
        return false;
    };
    // The last message being produced does not mean it has left: the loop runs on until every
    // connection's outgoing buffer is empty, or the receiver would wait for messages still queued
    // here.
    while (produced < messages || pending()) {
        sender.fill_ready_connections(producer);
        sender.txrx(0.5);
    }
    result.senderCpu = threadCpu() - c0;
    rx.join();
    // Taken after the join, so the time includes the receiver's handling of the last message.
    result.seconds = monotonic() - t0;
    return result;
}

// One conversation of n connections: a short warm-up (the receiver's read
// pacing starts slow and follows the measured rate), then the timed transfer.
Result run(int connections, size_t totalBytes) {
    const std::string key = new_conversation_key();
    FarmTalk sender([](std::string_view) {});
    FarmTalk receiver([](std::string_view) {});
    for (int i = 0; i < connections; ++i) {
        auto [a, b] = loopbackPair();
        auto out = std::make_unique<FarmConnection>(a, local_address(a));
        out->setupSender(key);
        sender.add_connection(std::move(out));
        // Both ends get the same conversation key, the receiver directly through its constructor.
        receiver.add_connection(std::make_unique<FarmConnection>(b, local_address(b), KeyDecoder{}, key));
    }
    const std::string payload = random_bytes(Chunk);
    // Uses the same engines and connections as the timed transfer, so the pacing reached here
    // carries over.
    const Result warm = transfer(sender, receiver, payload, size_t(128) << 20);
    fmt::print("  warm-up with {} connection{}: 128 MiB in {:.2f} s\n", connections, connections == 1 ? "" : "s",
               warm.seconds);
    Result r = transfer(sender, receiver, payload, totalBytes);
    // Damage during the warm-up also marks the timed result.
    r.intact = r.intact && warm.intact;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    // Finishes before any transfer starts, so the two don't compete for cores.
    const double aes = opensslSpeed();
    fmt::print("openssl speed -evp aes-256-cbc, 16 KiB blocks: {:.0f} MB/s (one core, encrypt)\n", aes);
    // Wall-clock figures suffer when other work shares the cores; the
    // per-CPU-second figures of each thread do not.
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    fmt::print("load average {:.2f} on {} cores\n", load[0], std::thread::hardware_concurrency());
    for (int n : {1, 4}) {
        const Result r = run(n, mib << 20);
        // Decimal megabytes, to match openssl's unit: 1024 MiB is about 1073.7 MB.
        const double mb = double(r.bytes) / 1e6;
        const double mbps = mb / r.seconds;
        fmt::print("FarmTalk {} connection{}: {} MiB in {:.2f} s = {:.0f} MB/s ({:.2f} x AES); "
                   "sender thread {:.2f} CPU s = {:.0f} MB per CPU s ({:.2f} x AES), receiver thread {:.2f} CPU s{}\n",
                   n, n == 1 ? "" : "s", r.bytes >> 20, r.seconds, mbps, aes > 0 ? mbps / aes : 0.0, r.senderCpu,
                   mb / r.senderCpu, aes > 0 ? mb / r.senderCpu / aes : 0.0, r.receiverCpu,
                   r.intact ? "" : "  DATA DAMAGED");
    }
    return 0;
}
