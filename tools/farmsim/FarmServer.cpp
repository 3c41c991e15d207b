/*
 * Plays a render farm in one process: key exchanges run on short-lived threads, and connections
 * that share a key are grouped into a Conversation with its own thread. run() polls the listeners
 * and serves control commands one at a time, while renderLoop() advances the jobs in state_ on
 * another thread and offers archives and sent files to the account's receiving conversation.
 * mutex_ guards the conversation list, workersMutex_ the key exchanges, offerMutex_ the waiting
 * files and what was offered where. start() must come before run(), since it opens the sockets
 * run() polls; stop() makes run() wind everything down.
 */
#include "FarmServer.h"

#include "FarmSession.h"
#include "common/FrameList.h"
#include "common/PowerLevels.h"
#include "common/CkZip.h"

#include <QImage>
#include <QPainter>

#include <QDir>
#include <QFileInfo>
#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantorell::farmsim {

namespace {

// A connection that has not settled its key by then is dropped.
constexpr double HandshakeTimeout = 15;
// A conversation with no traffic for this long is ended (the agent pings every two minutes).
constexpr double IdleTimeout = 600;
// Counts finished key exchanges too, until reapWorkers collects them.
constexpr size_t MaxHandshakes = 256;

// Reads the flags first and adds one, so that other status flags on the descriptor stay as they
// were.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void writeSecret(const std::string &path, const std::string &bytes) {
    writeFileAtomically(path, bytes);
    ::chmod(path.c_str(), 0600);
}

}  // namespace

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80. An empty host or a port
// that is not plain digits gives nullopt. Port 0 is accepted: bindListener then reports the port
// the system picked.
std::optional<Address> parseHostPort(const std::string &text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string portText = text.substr(colon + 1);
    // At most five digits get through, so stoi below can neither throw nor overflow; 70000 still
    // passes here and is caught by the range test.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int port = std::stoi(portText);
    if (port > 65535) return std::nullopt;
    return Address{host, port};
}

std::string controlSocketPath(const std::string &stateDir) { return stateDir + "/ctl.sock"; }

// Both keys live in the state folder, so a restarted farm keeps its identity. A missing or
// unusable private key is replaced by a new one, and agents that hold the old public key then no
// longer match it.
FarmKeys FarmKeys::loadOrCreate(const std::string &dir) {
    const std::string keyPath = dir + "/farm_key.pem";
    const std::string linkPath = dir + "/link_key";
    std::string pem = readWholeFile(keyPath);
    std::optional<RsaPrivateKey> key;
    if (!pem.empty()) key = RsaPrivateKey::fromPem(pem);
    if (!key) {
        key = RsaPrivateKey::generate(4096);
        writeSecret(keyPath, key->privateKeyPem());
    }
    // Rewritten at each load, so the public file agrees with the private key in use even if it was
    // deleted or edited.
    writeFileAtomically(dir + "/farm_key.pub.pem", key->publicKeyPem());
    std::string link = readWholeFile(linkPath);
    while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
    // The link key must be exactly 32 characters once line ends are stripped; a file with any
    // other length is replaced, not padded or cut.
    if (link.size() != 32) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        link.clear();
        for (unsigned char b : random_bytes(32)) link += alphabet[b % 62];
        writeSecret(linkPath, link);
    }
    return FarmKeys{*key, key->publicKeyPem(), link};
}

// ---- one conversation -------------------------------------------------------

class Conversation {
public:
    // The engine's log lines get the conversation's number in front, since all conversations write
    // to the same log.
    Conversation(FarmServer &server, int id) : server_(server), id_(id), engine_([this](std::string_view line) {
        server_.log(fmt::format("[{}] {}", id_, line));
    }) {}

    // False when the conversation has already ended.
    bool offer(std::unique_ptr<FarmConnection> &connection) {
        // ended_ is tested and the connection queued under one lock, and run() sets ended_ under
        // the same lock. A connection therefore cannot land in a queue that nobody reads again. On
        // false the caller's pointer is untouched, and route() hands it to a new conversation.
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        pending_.push_back(std::move(connection));
        pair_.notify();
        return true;
    }
    // Called from other threads; the notification wakes the conversation's thread so the message
    // does not wait for the next timeout.
    void post(const Message &message) {
        engine_.send(message);
        pair_.notify();
    }
    // Only queues the file. run() passes it to the session on its own thread, because the session
    // is local to run(). A file queued after the end is not lost: needsOffer sees the ended
    // conversation and the file is offered again.
    void deliver(const std::string &path, const std::string &wire) {
        std::lock_guard lock(mutex_);
        deliveries_.emplace_back(path, wire);
        pair_.notify();
    }
    // Sets a flag and returns at once; the loop in run() ends when it next tests it, also during a
    // stall.
    void drop() {
        dropped_ = true;
        pair_.notify();
    }
    // Becomes true after account_ and receiving_ are set, so a caller that sees true here can rely
    // on both. Test it first.
    bool introduced() const { return introduced_; }
    bool receiving() const { return receiving_; }
    std::string account() {
        std::lock_guard lock(mutex_);
        return account_;
    }
    // Reads finished_, not ended_: ended_ needs the lock and closes the queue, while finished_ is
    // set as the last step and can be read without it.
    bool ended() const { return finished_; }
    void start() { thread_ = std::thread([this] { run(); }); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Joining here means that the last shared_ptr must not be released on the conversation's own
    // thread, since a thread cannot join itself.
    ~Conversation() { join(); }

private:
    // The whole life of the conversation, on its own thread. Each pass takes in new connections
    // and files, handles received messages, lets the producer fill connections that have room,
    // then does the socket work. It ends on stop, drop, an ordered cut, idleness or an exception,
    // and all of these go through the same closing steps below.
    void run() {
        FarmSession session(server_.state_, [this](const std::string &line) { server_.log(fmt::format("[{}] {}", id_, line)); },
                            ports());
        // Runs on this thread. account() takes and releases mutex_ before deliveryDone takes
        // offerMutex_, so the two locks are not held together here.
        session.onDeliveryDone([this](const std::string &wire, const std::string &outcome) {
            server_.deliveryDone(account(), wire, outcome);
        });
        // A cut ordered through the control socket: file data stops, what is
        // queued goes out, then the conversation ends as a dropped link does.
        bool cutting = false;
        // The engine calls this when a connection can take more, so file data is read only as fast
        // as it can be sent. An empty optional means there is nothing to send now.
        const auto producer = [&]() -> std::optional<Message> {
            if (cutting) return std::nullopt;
            std::optional<Message> m = session.nextOutgoing();
            // Only a file chunk that carries data counts for the stall and the cut; an empty one
            // passes through unchanged.
            if (m && m->size() == 3 && (*m)[0] == "filewrite" && (*m)[1].size() > 0) {
                // "stall-delivery": stand still once a file is open on the agent's side.
                const double seconds = server_.stallDeliverySeconds_.exchange(0);
                if (seconds > 0) server_.stallUntil_ = monotonic() + seconds;
                // cutAfter_ is the number of bytes still allowed, shared by all conversations; a
                // negative value means no cut is ordered. With 100000 ordered and chunks of 65536,
                // the first leaves 34464 and the second brings it to 0, which is stored as -1.
                long long left = server_.cutAfter_.load();
                while (left >= 0) {
                    const long long after = std::max(0LL, left - (long long)(*m)[1].size());
                    // If another conversation changed the count meanwhile, the exchange fails,
                    // reloads left and the loop computes again from the new value.
                    if (server_.cutAfter_.compare_exchange_weak(left, after == 0 ? -1 : after)) {
                        if (after == 0) {
                            // The chunk that uses up the count is still returned and sent. The
                            // calls after it return nothing, so the cut falls on a chunk's edge,
                            // at or after the byte count asked for.
                            cutting = true;
                            server_.log(fmt::format("[{}] delivery of {} cut short", id_, (*m)[2].str()));
                        }
                        break;
                    }
                }
            }
            return m;
        };
        try {
            while (!server_.stopping_ && !dropped_) {
                {
                    // Held only while the queues are emptied, so offer() and deliver() do not wait
                    // for message handling or socket work.
                    std::lock_guard lock(mutex_);
                    for (auto &c : pending_) engine_.add_connection(std::move(c));
                    pending_.clear();
                    for (auto &[path, wire] : deliveries_) session.offerFile(path, wire);
                    deliveries_.clear();
                }
                if (monotonic() < server_.stallUntil_) {
                    // txrx is skipped during a stall, so wake-ups from post() and deliver() are
                    // cleared here instead. The sleeps are short so that a stop or drop is still
                    // noticed quickly.
                    pair_.clear_notifications();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                // Replies to one message are queued before the next message is handled, so they
                // leave in the order of the requests.
                for (const Message &m : engine_.incoming_messages()) {
                    for (Message &reply : session.handle(m)) engine_.send(std::move(reply));
                    // Done once, when the session first knows who the agent is. introduced_ is
                    // written last because other threads test it before they use account_ and
                    // receiving_.
                    if (session.introduced() && !introduced_) {
                        std::lock_guard lock(mutex_);
                        account_ = session.account();
                        receiving_ = session.receiving();
                        introduced_ = true;
                    }
                }
                // Comes before txrx, so that chunks made in this pass can go out in the same pass.
                engine_.fill_ready_connections(producer);
                engine_.txrx(0.5, &pair_);
                // Waits for the output buffers to empty, so the agent gets the chunks before the
                // cut and sees the link drop only after them.
                if (cutting && flushed()) break;
                // Traffic in either direction counts: the later of the last receive and the last
                // send must be more than IdleTimeout ago.
                if (monotonic() - std::max(engine_.lastrecv(), engine_.lastsend()) > IdleTimeout) {
                    server_.log(fmt::format("[{}] idle, ending", id_));
                    break;
                }
            }
        } catch (const std::exception &e) {
            server_.log(fmt::format("[{}] conversation ended: {}", id_, e.what()));
        }
        // What the agent must send again: it had left the agent, but never got handled here.
        if (const size_t held = engine_.held_bytes(); held > 0)
            server_.log(fmt::format("[{}] ended holding {} bytes received but not handled", id_, held));
        // The sum over all connections of the conversation, since an agent may spread its data
        // over several.
        long long read = 0;
        for (size_t i = 0; i < engine_.connections(); ++i) read += engine_.connection(i).bytes_received;
        server_.log(fmt::format("[{}] ended having read {} bytes from the agent", id_, read));
        // Files are closed before the conversation shows as finished, so whoever sees ended()
        // finds no file of it still open.
        session.closeFiles();
        std::lock_guard lock(mutex_);
        // From here on offer() refuses connections. Those still waiting in pending_ are destroyed,
        // which closes them, and the engine closes its own.
        ended_ = true;
        pending_.clear();
        engine_.close();
        // Set last, since reapWorkers destroys conversations that show as finished, and the join
        // in the destructor then waits only for this function to return.
        finished_ = true;
    }
    // Everything queued has been written to the sockets.
    bool flushed() {
        for (size_t i = 0; i < engine_.connections(); ++i)
            if (engine_.connection(i).outgoing.len()) return false;
        return true;
    }
    // The ports really bound, which differ from the wanted ones when port 0 was asked for. A port
    // closed by "refuse-port" stays in the list.
    std::vector<int> ports() {
        std::vector<int> p;
        for (const auto &l : server_.listeners_) p.push_back(l.actual.port);
        return p;
    }

    FarmServer &server_;
    int id_;
    FarmTalk engine_;
    SocketPair pair_;
    // Guards pending_, deliveries_, account_ and ended_. The atomics below are read by other
    // threads without it.
    std::mutex mutex_;
    // Connections handed over by route() that the engine does not have yet.
    std::vector<std::unique_ptr<FarmConnection>> pending_;
    // Pairs of the local path and the name the agent is to see.
    std::vector<std::pair<std::string, std::string>> deliveries_;
    std::string account_;
    std::atomic<bool> receiving_{false};
    bool ended_ = false;
    std::atomic<bool> finished_{false};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> introduced_{false};
    std::thread thread_;
};

// ---- server -----------------------------------------------------------------

FarmServer::FarmServer(ServerOptions options)
    : options_(std::move(options)),
      state_((QDir().mkpath(QString::fromStdString(options_.stateDir)), options_.stateDir)),
      keys_(FarmKeys::loadOrCreate(options_.stateDir)),
      web_(std::make_unique<FarmWeb>(options_.stateDir, options_.web)) {
    // Without listen addresses the farm takes two local ports, so an agent can be tried with more
    // than one port to choose from.
    if (options_.listen.empty()) options_.listen = {{"127.0.0.1", 48781}, {"127.0.0.1", 48782}};
    // Both ends are non-blocking: stop() cannot hang on a full pipe, and run() can read until the
    // pipe is empty.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
}

// Listeners closed by "refuse-port" have fd -1 and are skipped. The socket file is removed only if
// this server got as far as creating its control socket.
FarmServer::~FarmServer() {
    for (auto &l : listeners_)
        if (l.fd >= 0) ::close(l.fd);
    if (controlFd_ >= 0) {
        ::close(controlFd_);
        ::unlink(controlSocketPath(options_.stateDir).c_str());
    }
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

// Called from many threads; the lock keeps lines from mixing.
void FarmServer::log(const std::string &line) {
    std::lock_guard lock(logMutex_);
    std::cerr << line << std::endl;
}

// Opens one listening socket and throws if any step fails. actual receives the address as bound.
// Used at start and again when "accept-port" reopens a port.
int FarmServer::bindListener(const Address &address, Address &actual) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is always given as a number, so AI_NUMERICSERV rules out a service name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(address.port);
    if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot resolve " + address.toString());
    // Frees the address list on each way out, the throws below included. Only its first entry is
    // tried.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> keep(found, freeaddrinfo);
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Lets a restarted farm bind its port while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        // Saved before close, which may change errno, so the message names the real cause.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot listen on {}: {}", address.toString(), std::strerror(e)));
    }
    // A client can vanish between poll and accept; on a blocking socket accept would then hold up
    // the whole run() loop.
    setNonBlocking(fd);
    actual = local_address(fd);
    // The port comes from the socket, but the host stays as it was written, so the deployment file
    // shows the name the user chose and not the address it resolved to.
    actual.host = address.host;
    return fd;
}

// Opens everything run() needs; a failure throws before anything is announced. The lines on
// standard output come last, so a program that waits for them can connect right away.
void FarmServer::start() {
    for (const Address &a : options_.listen) {
        Listener l;
        l.wanted = a;
        l.fd = bindListener(a, l.actual);
        listeners_.push_back(l);
    }
    // A socket file left by an earlier run would make bind fail with "address in use", so it is
    // removed first.
    const std::string path = controlSocketPath(options_.stateDir);
    ::unlink(path.c_str());
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The terminating zero must fit as well, hence >=. On Linux the field has 108 bytes, so a path
    // may have 107 characters.
    if (path.size() >= sizeof un.sun_path) throw std::runtime_error("state folder path too long for " + path);
    std::strcpy(un.sun_path, path.c_str());
    controlFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (controlFd_ < 0 || ::bind(controlFd_, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 ||
        ::listen(controlFd_, 8) != 0)
        throw std::runtime_error("cannot open the control socket " + path);
    ::chmod(path.c_str(), 0600);
    // Before writeDeployment, which puts the web server's base address into the file.
    web_->start();
    if (options_.deploymentFile) writeDeployment();
    for (const auto &l : listeners_) std::cout << "listening on " << l.actual.toString() << std::endl;
    std::cout << "web on " << web_->base() << std::endl;
    std::cout.flush();
}

void FarmServer::writeDeployment() {
    Json urls = Json::array(), weights = Json::array(), ports = Json::array();
    for (const auto &l : listeners_) {
        if (std::find(urls.begin(), urls.end(), l.actual.host) == urls.end()) {
            urls.push_back(l.actual.host);
            // Added together with the url, so both arrays keep the same length.
            weights.push_back(1);
        }
        if (std::find(ports.begin(), ports.end(), l.actual.port) == ports.end()) ports.push_back(l.actual.port);
    }
    const Json web = webValues(web_->base());
    // The backup urls repeat the normal ones, as there is only this one farm.
    Json d = {{"farm", {{"urls", urls}, {"weights", weights}, {"backupUrls", urls}, {"ports", ports}}},
              {"farmPublicKey", keys_.publicKeyPem},
              {"staticLinkKey", keys_.staticLinkKey},
              {"web", web},
              {"updatePublicKey", web_->updatePublicKeyPem()},
              {"caBundle", web_->caBundlePath()}};
    writeFileAtomically(*options_.deploymentFile, d.dump(2) + "\n");
}

// Only raises the flag and wakes run(); the real shutdown happens at the end of run(). The byte in
// the pipe ends the poll at once instead of after up to half a second.
void FarmServer::stop() {
    stopping_ = true;
    const char b = 0;
    [[maybe_unused]] auto n = ::write(wakePipe_[1], &b, 1);
}

// The main loop. It returns only when the renderer, the conversations and the key exchanges have
// all been joined, so the server can be destroyed afterwards.
void FarmServer::run() {
    renderer_ = std::thread([this] { renderLoop(); });
    while (!stopping_) {
        // Rebuilt on each pass because control commands close and reopen listeners. The order
        // matters: index 0 is the wake pipe, 1 the control socket, and listeners start at 2.
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        fds.push_back({controlFd_, POLLIN, 0});
        for (const auto &l : listeners_)
            if (l.fd >= 0) fds.push_back({l.fd, POLLIN, 0});
        // The half-second limit makes sure finished threads are collected even when nothing
        // arrives.
        const int n = ::poll(fds.data(), fds.size(), 500);
        reapWorkers(false);
        if (n <= 0) continue;
        if (fds[0].revents) {
            char buffer[64];
            // Empties the pipe; a byte left in it would make the next poll return at once.
            while (::read(wakePipe_[0], buffer, sizeof buffer) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Served on this thread, so commands run one after the other and may change
                // listeners_ without racing with the loop that accepts connections.
                serveControl(c);
                ::close(c);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) acceptConnection(fds[i].fd);
    }
    // The renderer is joined before the conversations are dropped, so it cannot offer files to
    // them while they close.
    log("stopping");
    web_->stop();
    if (renderer_.joinable()) renderer_.join();
    for (auto &c : liveConversations()) c->drop();
    std::list<std::shared_ptr<Conversation>> all;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and joined without it, because key exchange threads may still
        // need mutex_ in route(). That function tests stopping_ under the same lock, so no
        // conversation is added after the swap.
        all.swap(conversations_);
    }
    for (auto &c : all) c->join();
    // Key exchanges notice stopping_ within one poll of 200 ms, so this last join is short.
    reapWorkers(true);
}

// Gives the new connection a thread for its key exchange, so that a slow or silent client does not
// hold up run().
void FarmServer::acceptConnection(int listenerFd) {
    const int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Shared by the thread and its Worker entry, because the entry is moved between lists while
    // the thread may still be running.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workersMutex_);
    // A flood of connections that never finish their key exchange is not
    // given a thread each.
    if (workers_.size() >= MaxHandshakes) {
        // At the limit the connection is closed at once; the agent has to connect again later.
        close_socket(fd);
        return;
    }
    // The flag is set after handshake returns, so a worker that reads as finished can be joined
    // almost without waiting.
    workers_.push_back({std::thread([this, fd, finished] {
                            handshake(fd);
                            *finished = true;
                        }),
                        finished});
}

// Joins threads that are done, or all of them at shutdown, and drops conversations that have
// ended.
void FarmServer::reapWorkers(bool all) {
    std::list<Worker> done;
    {
        std::lock_guard lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || *it->finished) {
                // Moved out under the lock and joined after it is released, so that
                // acceptConnection is not blocked by a slow join.
                done.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &w : done) w.thread.join();
    std::lock_guard lock(mutex_);
    // Removing an entry may destroy the conversation, which joins its thread. Only finished ones
    // are removed, so this does not hold mutex_ for long.
    conversations_.remove_if([](const std::shared_ptr<Conversation> &c) { return c->ended(); });
}

// Reads from the connection until it has an AES key, then passes it to route(). On timeout, stop
// or a failed exchange it simply returns, and the connection is destroyed with it.
void FarmServer::handshake(int fd) {
    // Copied into the decrypt function, so the connection does not refer back to keys_ once it has
    // moved to a conversation.
    const RsaPrivateKey key = keys_.privateKey;
    auto connection = std::make_unique<FarmConnection>(
        fd, local_address(fd), [key](std::string_view data) { return key.decrypt(data); }, keys_.staticLinkKey);
    const double deadline = monotonic() + HandshakeTimeout;
    try {
        while (!connection->aeskey) {
            if (stopping_ || monotonic() > deadline) return;  // the connection closes itself
            pollfd p{fd, POLLIN, 0};
            // Short waits, so that stopping_ and the deadline are looked at even if the client
            // sends nothing.
            if (::poll(&p, 1, 200) > 0) connection->receive();
        }
    } catch (const std::exception &e) {
        log(fmt::format("connection refused in key exchange: {}", e.what()));
        return;
    }
    route(std::move(connection));
}

// Decides which conversation a connection belongs to. Connections that used the public key and
// carry the same AES key are parts of one conversation; a connection that used the link key gets a
// conversation of its own.
void FarmServer::route(std::unique_ptr<FarmConnection> connection) {
    // Held from the lookup to the insertion, so two connections with the same new key that arrive
    // together end up in one conversation.
    std::lock_guard lock(mutex_);
    const bool shared = connection->used_public_key;
    // Copied now, because offer() moves the connection away and the key is still needed for
    // byKey_.
    const std::string key = *connection->aeskey;
    if (shared) {
        auto it = byKey_.find(key);
        if (it != byKey_.end())
            if (auto c = it->second.lock(); c && c->offer(connection)) return;
    }
    // run() may already have taken the list for its last join, so no new conversation may start
    // now.
    if (stopping_) return;
    auto c = std::make_shared<Conversation>(*this, nextConversation_++);
    c->offer(connection);
    // A weak pointer: the map finds a conversation but does not keep it alive. Replaces an entry
    // whose conversation has ended.
    if (shared) byKey_[key] = c;
    // Sweeps out keys whose conversations are gone, so the map does not grow with each agent that
    // comes and goes.
    for (auto it = byKey_.begin(); it != byKey_.end();) it = it->second.expired() ? byKey_.erase(it) : std::next(it);
    conversations_.push_back(c);
    // The first connection is already queued, so the first pass of run() finds it.
    c->start();
}

// Returns a copy of the pointers, so callers can work with the conversations without mutex_. One
// may end meanwhile; the shared pointer only keeps the object valid.
std::vector<std::shared_ptr<Conversation>> FarmServer::liveConversations() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Conversation>> live;
    for (auto &c : conversations_)
        if (!c->ended()) live.push_back(c);
    return live;
}

// Conversations whose agent has not introduced itself yet are left out and do not get the message
// later.
void FarmServer::push(const Message &message) {
    for (auto &c : liveConversations())
        if (c->introduced()) c->post(message);
}

void FarmServer::serveControl(int fd) {
    // One request line in, one answer line out; a client that does not
    // finish its line within two seconds gets nothing.
    std::string request;
    const double deadline = monotonic() + 2;
    char buffer[4096];
    // The size limit of 1 MiB stops a client that sends on and on without a newline.
    while (request.find('\n') == std::string::npos && request.size() < (1 << 20)) {
        const double left = deadline - monotonic();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left * 1000) + 1) <= 0) return;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A client that closes its side without a newline is still served: find gives npos, and
        // the whole text is parsed.
        if (n <= 0) break;
        request.append(buffer, size_t(n));
    }
    bool ok = false;
    std::string answer;
    // Told not to throw; broken JSON gives a value that is not an array and ends as "bad request".
    const Json args = Json::parse(request.substr(0, request.find('\n')), nullptr, false);
    if (!args.is_array() || args.empty()) {
        answer = "bad request";
    } else {
        std::vector<std::string> words;
        // Values that are not strings become their JSON text, so 5 and "5" mean the same to
        // control().
        for (const auto &a : args) words.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        try {
            answer = control(words, ok);
        } catch (const std::exception &e) {
            answer = e.what();
        }
    }
    const std::string reply = Json{{"ok", ok}, {"answer", answer}}.dump() + "\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Carries out one command and returns the answer text; ok starts as true, and the branches that
// refuse a request set it to false. Runs on the thread of run().
std::string FarmServer::control(const std::vector<std::string> &args, bool &ok) {
    const std::string &verb = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    ok = true;
    auto pushed = [&](const Message &m) {
        push(m);
        return fmt::format("pushed {} to {} conversation(s)", m[0].str(), liveConversations().size());
    };
    // The list is only checked here; it travels to the agents as the same text that came in.
    if (verb == "note") {
        if (rest.size() != 1 || !Json::parse(rest[0], nullptr, false).is_array()) {
            ok = false;
            return "note takes one JSON list";
        }
        return pushed({"note", rest[0]});
    }
    if (verb == "hold" || verb == "cancel") {
        Message m{verb};
        for (const auto &name : rest) m.emplace_back(name);
        if (verb == "hold") {
            // The names are the full set of held jobs, not an addition. With jobs a, b and c,
            // "hold a" holds a and releases b and c, and "hold" alone releases all. A non-zero
            // time marks a held job, which renderStep skips.
            for (const auto &name : state_.jobNames()) {
                const bool held = std::find(rest.begin(), rest.end(), name) != rest.end();
                state_.updateJob(name, [&](Json &job) { job["hold"] = held ? (long long)std::time(nullptr) : 0LL; });
            }
        } else {
            // Unlike hold, this touches only the jobs named. A cancelled job is neither "uploaded"
            // nor "rendering", so renderStep leaves it alone.
            for (const auto &name : rest)
                state_.updateJob(name, [](Json &job) {
                    job["clientstate"] = "cancelled";
                    job["finishedtime"] = (long long)std::time(nullptr);
                });
        }
        return pushed(m);
    }
    if (verb == "restart") {
        if (rest.size() > 1) {
            ok = false;
            return "restart takes at most one argument";
        }
        Message m{"restart"};
        if (!rest.empty()) m.emplace_back(rest[0]);
        return pushed(m);
    }
    if (verb == "exit" || verb == "clear_guids") return pushed({verb});
    // With a wrong number of arguments this test fails, and the command falls through to the last
    // answer, "unknown or malformed". Several verbs below work the same way.
    if (verb == "terms" && rest.size() == 1) {
        state_.setTermsVersion(rest[0]);
        return "the terms of service are at version " + rest[0];
    }
    if (verb == "account-status" && rest.size() >= 2) {
        // The status may be several words ("Credit Card Expired").
        std::string status = rest[1];
        for (size_t i = 2; i < rest.size(); ++i) status += " " + rest[i];
        state_.setAccountStatus(rest[0], status);
        return "account " + rest[0] + " is " + status;
    }
    if (verb == "send-file") {
        // The file waits for the named account, or for every account that
        // receives now, until the agent settles it.
        if (rest.size() < 2 || rest.size() > 3 || !QFileInfo(QString::fromStdString(rest[0])).isFile() ||
            !wireToRelative(rest[1])) {
            ok = false;
            return "send-file takes an existing file, a safe wire name and optionally an account";
        }
        // A set, so an account with several conversations gets one entry.
        std::set<std::string> accounts;
        if (rest.size() == 3) {
            accounts.insert(rest[2]);
        } else {
            for (auto &c : liveConversations())
                if (c->introduced() && c->receiving()) accounts.insert(c->account());
        }
        // Made absolute because the file is opened later, by another thread, and must not depend
        // on the folder the command was given in.
        const std::string path = QFileInfo(QString::fromStdString(rest[0])).absoluteFilePath().toStdString();
        {
            // The lock ends with this block, since offerDeliveries below takes offerMutex_ itself.
            std::lock_guard lock(offerMutex_);
            for (const std::string &account : accounts) {
                // A name still waiting for the same account is not queued twice; the first entry
                // and its path stay in force.
                const bool known = std::any_of(pending_.begin(), pending_.end(), [&](const PendingFile &f) {
                    return f.account == account && f.wire == rest[1];
                });
                if (!known) pending_.push_back({path, rest[1], account});
            }
        }
        int count = 0;
        // Offers at once what can be offered. Accounts without a receiving conversation add 0;
        // their files stay in pending_ and renderLoop tries again on each pass.
        for (const std::string &account : accounts) count += offerDeliveries(account, rest[1]);
        return fmt::format("offered {} to {} conversation(s)", rest[1], count);
    }
    if (verb == "add-job") {
        // Jobs known to the farm without an upload (they are never rendered):
        // their output folders reach the agent in "information". Several
        // records at once fill a long job list in one call.
        if (rest.empty()) ok = false;
        std::vector<std::string> added;
        for (const std::string &text : rest) {
            const Json record = Json::parse(text, nullptr, false);
            const std::string guid = record.is_object() ? record.value("agentguid", "") : "";
            // The part of agentguid before the first dash is passed along: "123-abc" gives "123".
            // The first record that is refused ends the loop.
            if (guid.empty() || !state_.registerJob(record, guid.substr(0, guid.find('-')), false)) {
                ok = false;
                break;
            }
            added.push_back(record["jobname"].get<std::string>());
        }
        // Records added before a refused one stay and are saved, so the answer gives their number.
        if (!added.empty()) state_.save();
        if (!ok)
            return fmt::format("add-job takes job records, each with a safe jobname and an agentguid ({} added)",
                               added.size());
        return added.size() == 1 ? "added " + added.front() : fmt::format("added {} jobs", added.size());
    }
    if (verb == "job-raw") {
        // A job-list column (or the output folder) sent exactly as given, to
        // see how the agent takes values a faulty farm might send.
        const Json value = rest.size() == 3 ? Json::parse(rest[2], nullptr, false) : Json();
        // updateJob runs only if the checks before it passed, so rest[0] and rest[1] exist. The
        // value is kept under "raw", apart from the job's own fields.
        if (rest.size() != 3 || value.is_discarded() ||
            !state_.updateJob(rest[0], [&](Json &job) { job["raw"][rest[1]] = value; })) {
            ok = false;
            return "job-raw takes a known job, a column name and a JSON value";
        }
        return fmt::format("{} sends {} as {}", rest[0], rest[1], value.dump());
    }
    if (verb == "ignore") {
        // "ignore KEYWORD [COUNT]": the next COUNT requests (1) go unanswered.
        int count = 1;
        if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && !(std::istringstream(rest[1]) >> count))) {
            ok = false;
            return "ignore takes a request keyword and optionally a count";
        }
        state_.ignoreRequests(rest[0], count);
        return fmt::format("the next {} {} request(s) go unanswered", count, rest[0]);
    }
    if (verb == "information") {
        // "information ITEM JSON" answers the item with that value from now on;
        // "information ITEM" leaves it out of the answers; "information" alone
        // goes back to the farm's own answers.
        if (rest.empty()) {
            state_.resetInformationOverrides();
            return "information answers as the farm knows it";
        }
        if (rest.size() > 2) {
            ok = false;
            return "information takes an item and optionally a JSON value";
        }
        if (rest.size() == 1) {
            // nullopt stands for leaving the item out, which differs from a JSON null given as its
            // value.
            state_.overrideInformation(rest[0], std::nullopt);
            return "information leaves out " + rest[0];
        }
        const Json value = Json::parse(rest[1], nullptr, false);
        if (value.is_discarded()) {
            ok = false;
            return "information takes a JSON value";
        }
        state_.overrideInformation(rest[0], value);
        return fmt::format("information answers {} with {}", rest[0], value.dump());
    }
    if (verb == "add-jobs") {
        // add-jobs ACCOUNT COUNT STATE[,STATE...] [host=NAME] [processor=GPU]:
        // jobs that render without files, in the states given in turn
        // ("held" is a held rendering job).
        int count = 0;
        // Too few arguments, text that is no number and a number too large for int all leave count
        // at 0, so the range test below refuses them together.
        if (rest.size() >= 3) try {
                count = std::stoi(rest[1]);
            } catch (...) {
            }
        if (count < 1 || count > 100000) {
            ok = false;
            return "add-jobs takes an account, a count from 1 to 100000, states and host=/processor= options";
        }
        std::vector<std::string> states;
        // Empty parts are skipped: "uploaded,,held" gives two states.
        for (const QString &st : QString::fromStdString(rest[2]).split(',', Qt::SkipEmptyParts))
            states.push_back(st.trimmed().toStdString());
        std::string host = "workstation", processor = "CPU";
        for (size_t i = 3; i < rest.size(); ++i) {
            // rfind with position 0 tests for a prefix. Options that match neither prefix are
            // ignored.
            if (rest[i].rfind("host=", 0) == 0) host = rest[i].substr(5);
            else if (rest[i].rfind("processor=", 0) == 0) processor = rest[i].substr(10);
        }
        const auto names = state_.addJobs(rest[0], count, states, host, processor, options_.secondsPerFrame);
        std::string answer = "added";
        for (const auto &n : names) answer += " " + n;
        return answer;
    }
    if (verb == "link-accounts" && rest.size() == 2) {
        state_.linkAccounts(rest[0], rest[1]);
        return "linked " + rest[0] + " and " + rest[1];
    }
    if (verb == "show-job" && rest.size() == 1) {
        const auto job = state_.job(rest[0]);
        if (!job) {
            ok = false;
            return "no job " + rest[0];
        }
        return job->dump();
    }
    if (verb == "set-job" && rest.size() == 2) {
        // set-job NAME {"field": value, ...}: changes fields of a job (tests, screens).
        const Json changes = Json::parse(rest[1], nullptr, false);
        // update() replaces the fields named and keeps the others; a field that is itself an
        // object is replaced whole.
        if (!changes.is_object() || !state_.updateJob(rest[0], [&](Json &job) { job.update(changes); })) {
            ok = false;
            return "set-job takes a job name and a JSON object";
        }
        return "changed " + rest[0];
    }
    if (verb == "cut-delivery" && rest.size() == 1) {
        const long long bytes = std::stoll(rest[0]);
        if (bytes < 1) {
            ok = false;
            return "cut-delivery takes a positive byte count";
        }
        // Picked up by the first conversation that sends file data, and switched off again when
        // the count is used up.
        cutAfter_ = bytes;
        return fmt::format("the next delivery is cut after {} bytes", bytes);
    }
    if (verb == "drop-connections") {
        const auto live = liveConversations();
        for (auto &c : live) c->drop();
        return fmt::format("dropped {} conversation(s)", live.size());
    }
    if (verb == "stall" && rest.size() == 1) {
        const double seconds = std::stod(rest[0]);
        // Holds all conversations, also those that start during the stall; a new value replaces
        // the old end time.
        stallUntil_ = monotonic() + seconds;
        return fmt::format("conversations stand still for {} seconds", seconds);
    }
    if (verb == "stall-delivery" && rest.size() == 1) {
        stallDeliverySeconds_ = std::stod(rest[0]);
        return fmt::format("the next delivery stands still for {} seconds after its first chunk", rest[0]);
    }
    if ((verb == "refuse-port" || verb == "accept-port") && rest.size() == 1) {
        const int port = std::stoi(rest[0]);
        int changed = 0;
        // Changes each listener on that port, whatever its host. The entry stays in listeners_
        // with fd -1, so that "accept-port" can find it again. Conversations already running are
        // not touched.
        for (auto &l : listeners_) {
            if (l.actual.port != port) continue;
            if (verb == "refuse-port" && l.fd >= 0) {
                ::close(l.fd);
                l.fd = -1;
                ++changed;
            } else if (verb == "accept-port" && l.fd < 0) {
                Address again;
                // Binds the port that was really in use, not the wanted one: that may be 0, and
                // the farm would come back on another port.
                l.fd = bindListener({l.wanted.host, port}, again);
                ++changed;
            }
        }
        return fmt::format("{} listener(s) changed on port {}", changed, port);
    }
    // Verbs not handled above go to the web server, which returns nothing for those it does not
    // know either.
    if (auto answer = web_->control(verb, rest, ok)) return *answer;
    ok = false;
    return "unknown or malformed control command: " + verb;
}

// ---- rendering ----------------------------------------------------------------

namespace {

// Accepts numbers and numeric strings: "1920" gives 1920, while 8, 10000 or "wide" gives the
// fallback. The range keeps the image from becoming empty or huge.
int resolution(const Json &job, const char *key, int fallback) {
    if (!job.contains(key)) return fallback;
    double v = 0;
    if (job[key].is_number()) v = job[key].get<double>();
    else if (job[key].is_string()) try {
            v = std::stod(job[key].get<std::string>());
        } catch (...) {
        }
    return v >= 16 && v <= 8192 ? int(v) : fallback;
}

// The frames to render, sorted and without repeats, as they pass through a set. The result is
// never empty, so progress sums can divide by the number of frames.
std::vector<long long> framesOf(const Json &job) {
    std::set<long long> frames;
    if (job.contains("framelist") && job["framelist"].is_string()) try {
            frames = losar_to_set(job["framelist"].get<std::string>());
        } catch (...) {
        }
    // No list, or one that cannot be read: frames 1 to framecount are used, with at least one and
    // at most MaxFramesPerJob.
    if (frames.empty()) {
        long long count = job.value("framecount", 0LL);
        count = std::clamp(count, 1LL, MaxFramesPerJob);
        for (long long f = 1; f <= count; ++f) frames.insert(f);
    }
    return {frames.begin(), frames.end()};
}

// Frames go out in archives of this many.
constexpr size_t FramesPerArchive = 5;

}  // namespace

// The renderer's thread: on each pass it offers waiting files, moves each job one step on, and
// then rests for the time of one frame.
void FarmServer::renderLoop() {
    const double pace = std::max(0.01, options_.secondsPerFrame);
    while (!stopping_) {
        // Names are collected under the lock and used after it is released, because
        // offerDeliveries locks offerMutex_ again. This retry is how a file reaches an account
        // that connects later.
        std::set<std::string> waiting;
        {
            std::lock_guard lock(offerMutex_);
            for (const PendingFile &f : pending_) waiting.insert(f.account);
        }
        for (const std::string &account : waiting) offerDeliveries(account);
        for (const std::string &name : state_.jobNames()) {
            if (stopping_) break;
            try {
                renderStep(name);
                offerArchives(name);
            } catch (const std::exception &e) {
                log(fmt::format("render of {} failed: {}", name, e.what()));
                // The error state takes the job out of "rendering", so the same failure does not
                // repeat on each pass; other jobs go on.
                state_.updateJob(name, [&](Json &job) {
                    job["clientstate"] = "error";
                    job["exception"] = e.what();
                });
            }
        }
        state_.flush();
        // Sleeps in small slices, so a stop does not have to wait for a long pace.
        const double until = monotonic() + pace;
        while (!stopping_ && monotonic() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// The rate a job pays per frame at a level: its column of that level's rates.
double frameRate(const PowerLevel &level, const Json &job) {
    // Keeps the index from 0 to 6, so each level must have at least seven rates.
    const long long rateIndex = std::clamp(job.value("rateindex", 0LL), 0LL, 6LL);
    return level.rates[size_t(rateIndex)];
}

// A budget may be a number or a numeric string. Missing, empty or unreadable means no limit, which
// is not the same as a budget of 0.
std::optional<double> budgetOf(const Json &job) {
    if (!job.contains("budget")) return std::nullopt;
    const Json &b = job["budget"];
    try {
        if (b.is_number()) return b.get<double>();
        if (b.is_string() && !b.get<std::string>().empty()) return std::stod(b.get<std::string>());
    } catch (...) {
    }
    return std::nullopt;
}

// Auto-power: the fastest level whose rate keeps the rest of the job under
// its budget; the slowest when none does.
double autoPower(const Json &job, size_t framesLeft) {
    const auto table = powerLevels();
    const auto budget = budgetOf(job);
    if (!budget || table->empty()) return job.value("power", 1.0);
    const double left = *budget - job.value("cost", 0.0);
    // The last level that fits wins, so the table must run from slow to fast. With budget 10, cost
    // 4 and 100 frames left, 6 remains: a rate of 0.05 needs 5 and fits, 0.07 needs 7 and does
    // not.
    double chosen = table->front().power;
    for (const PowerLevel &level : *table)
        if (double(framesLeft) * frameRate(level, job) <= left) chosen = level.power;
    return chosen;
}

}  // namespace

// Moves one job on by one step. "uploaded" becomes "rendering"; after the last frame a job with
// files goes to "downloading" and a virtual one straight to "downloaded". A job that reaches its
// budget is "suspended". Held jobs and those in other states are left as they are.
void FarmServer::renderStep(const std::string &name) {
    auto job = state_.job(name);
    if (!job || job->value("hold", 0) != 0) return;
    const std::string st = job->value("clientstate", "");
    const bool isVirtual = job->value("virtual", false);
    const long long now = std::time(nullptr);
    if (st == "uploaded") {
        // This step only sets up the counters; the first frame comes with a later pass.
        const auto frames = framesOf(*job);
        state_.updateJob(name, [&](Json &j) {
            j["clientstate"] = "rendering";
            j["pending"] = frames;
            j["rendered"] = Json::array();
            j["batch"] = Json::array();
            j["undelivered"] = Json::array();
            j["cost"] = 0.0;
            j["credit"] = 0.0;
            j["framestart"] = monotonic();
            if (j.contains("gipass") && !j["gipass"].is_null() && j["gipass"] != false) {
                j["gistate"] = "rendering";
                j["giprogress"] = "0%";
            }
        });
        return;
    }
    if (st != "rendering") return;
    if (job->value("gistate", "") == "rendering") {  // the GI pre-pass takes one frame's time
        state_.updateJob(name, [](Json &j) {
            j["gistate"] = "downloaded";
            j["giprogress"] = "100%";
        });
        return;
    }
    Json pending = job->value("pending", Json::array());
    if (pending.empty()) return;
    // Power is frames per step: a job at power 4 renders four frames in the
    // time a job at power 1 renders one; below 1 it takes several steps.
    const double power = job->value("autopower", 0LL) ? autoPower(*job, pending.size()) : job->value("power", 1.0);
    // Unused power is carried over as credit: at power 0.25 the fourth step reaches 1.0 and
    // renders a frame. The minimum of 0.1 keeps a job with power 0 from standing still.
    const double credit = job->value("credit", 0.0) + std::max(0.1, power);
    const PowerLevel level = find_powerlevel_by_power(power);
    const double rate = frameRate(level, *job);
    const auto budget = budgetOf(*job);
    // Limited to the frames left and to 50 per step, so one job cannot hold up the others for
    // long.
    int frames = std::min<int>(int(credit), int(std::min<size_t>(pending.size(), 50)));
    // Never past the budget: only the frames it still pays for.
    const double cost = job->value("cost", 0.0);
    // Tested before frames is lowered below, to tell a job that may not pay for a frame from one
    // that has not yet earned one.
    const bool over = budget && frames >= 1 && cost + rate > *budget;
    // With budget 1.00, cost 0.90 and rate 0.04, the remaining 0.10 pays for 2 frames. The tiny
    // addition makes up for rounding: 0.3 / 0.1 comes out just under 3 and would be cut to 2. A
    // rate of 0 sets no limit.
    if (budget && rate > 0) frames = std::min(frames, std::max(0, int((*budget - cost) / rate + 1e-9)));
    // The fields that each kind of step sets. It counts what is left in j, so it must be called
    // after the rendered frames were removed and the cost was raised.
    auto change = [&](Json &j) {
        j["power"] = level.power;
        j["frameseconds"] = std::max(0.01, options_.secondsPerFrame) / std::max(0.1, power);
        j["tickat"] = monotonic();
        j["credit"] = over ? 0.0 : credit - frames;
        const size_t left = j["pending"].size();
        j["estimate"] = j.value("cost", 0.0) + double(left) * rate;
        // Ten frames left at power 4 with 2 seconds per step take 10 / 4 * 2 = 5 seconds from now.
        j["etc"] = now + (long long)std::ceil(double(left) / std::max(0.1, power) * std::max(0.01, options_.secondsPerFrame));
    };
    if (frames < 1) {
        // Virtual jobs can come in large numbers and change on each pass, so their steps use the
        // quiet update.
        const auto update = isVirtual ? &FarmState::updateJobQuietly : &FarmState::updateJob;
        (state_.*update)(name, [&](Json &j) {
            change(j);
            if (over) {  // the next frame would pass the budget: the farm stops the job
                j["clientstate"] = "suspended";
                j["exception"] = "Budget reached";
                j["sentmail"] = "budget";
            }
        });
        return;
    }
    // A virtual job only counts: no images, archives or deliveries, and so no "downloading" state.
    if (isVirtual) {
        state_.updateJobQuietly(name, [&](Json &j) {
            // Read before new keys move the object's values.
            Json &p = j["pending"];
            const long long total = j.value("framecount", 1LL);
            p.erase(p.begin(), p.begin() + frames);
            const long long done = total - (long long)p.size();
            // Read now, because the new keys below may move the values that p refers to.
            const bool finished = p.empty();
            j["progress"] = fmt::format("{}%", done * 100 / std::max(1LL, total));
            j["delivered"] = done ? fmt::format("1-{}", done) : "";
            j["cost"] = j.value("cost", 0.0) + rate * frames;
            j["framestart"] = monotonic();
            change(j);
            if (finished) {
                j["clientstate"] = "downloaded";
                j["finishedtime"] = now;
            }
        });
        return;
    }
    // Images are made before the job's record is changed, so if one fails, pending frames and cost
    // are still as they were.
    const std::string output = state_.outputFolder(name);
    QDir().mkpath(QString::fromStdString(output));
    std::vector<std::pair<long long, std::string>> made;
    for (int i = 0; i < frames; ++i) {
        const long long frame = pending[size_t(i)].get<long long>();
        // The frame number has at least four digits: frame 7 of job "shot" becomes shot_0007.png.
        const std::string file = fmt::format("{}_{:04d}.png", name, frame);
        const int w = resolution(*job, "hres", 640), h = resolution(*job, "vres", 360);
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(QColor(24, 40, 64));
        {
            // The inner block ends the painter before the image is saved; Qt wants painting
            // finished by then.
            QPainter painter(&image);
            painter.setPen(Qt::white);
            QFont font = painter.font();
            // An eighth of the height, 45 pixels at 360 lines, but never under 8, so small images
            // keep readable text.
            font.setPixelSize(std::max(8, h / 8));
            painter.setFont(font);
            painter.drawText(image.rect(), Qt::AlignCenter,
                             QString::fromStdString(fmt::format("{}\nframe {}", name, frame)));
        }
        // The exception goes to renderLoop, which marks the job as failed.
        if (!image.save(QString::fromStdString(output + "/" + file), "PNG"))
            throw std::runtime_error("could not write " + file);
        made.emplace_back(frame, file);
    }
    state_.updateJob(name, [&](Json &j) {
        // No reference into j is held across a new key: the ordered object
        // is a vector, and a key added moves every value.
        const auto pending = [&j]() -> Json & { return j["pending"]; };
        for (const auto &[frame, file] : made) {
            if (pending().empty()) break;  // changed meanwhile by a control call
            // Takes the first entry, which matches frame because the images were made from the
            // front of the same list.
            pending().erase(pending().begin());
            j["rendered"].push_back(frame);
            j["batch"].push_back(file);
            j["cost"] = j.value("cost", 0.0) + rate;
            // With 12 frames rendered and 28 pending, this gives 12 * 100 / 40 = 30%.
            const size_t done = j["rendered"].size(), total = done + pending().size();
            j["progress"] = fmt::format("{}%", done * 100 / total);
            // Packs when five files have gathered or no frame is left: 12 frames give archives of
            // 5, 5 and 2.
            if (j["batch"].size() >= FramesPerArchive || pending().empty()) {
                std::vector<std::string> files = j["batch"].get<std::vector<std::string>>();
                // Numbers start at 1 and only grow, so an archive that waits for delivery is not
                // overwritten by a later one.
                const long long number = j.value("archivecount", 0LL) + 1;
                j["archivecount"] = number;
                const std::string archive = fmt::format("{}_{}.zip", name, number);
                const std::string folder = state_.dir() + "/jobs/" + name + "/archives";
                QDir().mkpath(QString::fromStdString(folder));
                ckzip::zip(folder + "/" + archive, output, files);
                j["undelivered"].push_back(archive);
                j["batch"] = Json::array();
                // The batch has just been packed, so at this point each rendered frame is in some
                // archive and the whole list can be written as one frame range.
                std::set<long long> archived;
                for (const auto &f : j["rendered"]) archived.insert(f.get<long long>());
                j["delivered"] = list_to_losar(archived);
            }
        }
        j["framestart"] = monotonic();
        change(j);
        if (pending().empty()) j["clientstate"] = "downloading";
    });
}

// If an account has several receiving conversations, the last one wins; route() appends, so that
// is the newest. Null if there is none.
std::shared_ptr<Conversation> FarmServer::receiverFor(const std::string &account) {
    std::shared_ptr<Conversation> target;
    for (auto &c : liveConversations())
        if (c->introduced() && c->receiving() && c->account() == account) target = c;
    return target;
}

// The caller must hold offerMutex_, which guards offered_. The entries are weak pointers, so a
// conversation that is gone altogether counts as ended.
bool FarmServer::needsOffer(const std::string &key, const std::shared_ptr<Conversation> &target) {
    // Offered to a conversation that has ended or that a newer one of the
    // agent replaced: the agent never settled it there, so offer it again.
    auto it = offered_.find(key);
    if (it == offered_.end()) return true;
    auto c = it->second.lock();
    return !c || c->ended() || c != target;
}

void FarmServer::offerArchives(const std::string &name) {
    const auto job = state_.job(name);
    // Archives are listed here by renderStep; a job without any has nothing to offer.
    if (!job || !job->contains("undelivered") || (*job)["undelivered"].empty()) return;
    const std::string account = job->value("account", "");
    std::shared_ptr<Conversation> target = receiverFor(account);
    if (!target) return;
    // deliver() locks the conversation's own mutex while this one is held, so the order is
    // offerMutex_ first.
    std::lock_guard lock(offerMutex_);
    for (const auto &a : (*job)["undelivered"]) {
        // The agent sees the job's folder and the archive joined by a backslash, as in
        // shot\shot_1.zip.
        const std::string wire = name + "\\" + a.get<std::string>();
        const std::string key = account + "|" + wire;
        if (!needsOffer(key, target)) continue;
        // Posted before the file is queued, so the agent is told the output folders first.
        target->post({"information", Json{{"outputfolders", state_.outputFolders(account)}}.dump()});
        target->deliver(state_.dir() + "/jobs/" + name + "/archives/" + a.get<std::string>(), wire);
        // Remembered so that the next pass does not offer the same archive to the same
        // conversation again.
        offered_[key] = target;
    }
}

// Offers the files waiting for an account, or only the one named by onlyWire. Without a receiving
// conversation it returns 0 and the files keep waiting.
int FarmServer::offerDeliveries(const std::string &account, const std::string &onlyWire) {
    std::shared_ptr<Conversation> target = receiverFor(account);
    if (!target) return 0;
    std::lock_guard lock(offerMutex_);
    int count = 0;
    for (const PendingFile &f : pending_) {
        if (f.account != account || (!onlyWire.empty() && f.wire != onlyWire)) continue;
        const std::string key = account + "|" + f.wire;
        // Counted before the needsOffer test, so a file already on its way to this conversation is
        // part of the result too.
        ++count;
        if (!needsOffer(key, target)) continue;
        target->post({"information", Json{{"outputfolders", state_.outputFolders(account)}}.dump()});
        target->deliver(f.path, f.wire);
        offered_[key] = target;
    }
    return count;
}

// Called on the conversation's thread once the agent has settled a file, whatever the outcome,
// which is only logged.
void FarmServer::deliveryDone(const std::string &account, const std::string &wire, const std::string &outcome) {
    std::lock_guard lock(offerMutex_);
    const size_t before = pending_.size();
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const PendingFile &f) { return f.account == account && f.wire == wire; }),
                   pending_.end());
    // Settled: the same name pushed again later is a new delivery.
    offered_.erase(account + "|" + wire);
    // Only files from "send-file" are in pending_, so settled archives add no line here.
    if (pending_.size() != before) log(fmt::format("{} settled for {}: {}", wire, account, outcome));
}

}  // namespace vantorell::farmsim
