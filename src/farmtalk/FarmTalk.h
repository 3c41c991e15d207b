#pragma once
// FarmTalk: the agent's encrypted, multiplexed link to the farm server.
//
// Framing ("<length>:<ciphertext>", fields "<length>:<bytes>"), the per-direction
// AES-256-CBC chain, the key exchange, one connection (`FarmConnection`), the
// engine that runs one ordered message stream over several connections
// (`FarmTalk`), the socket factory with its SOCKS5 proxy, and one-shot
// commands (`FarmCommand`). Both sides of the link are here, so a farm server
// can be built on the same code.
#include "common/Error.h"
#include "farmtalk/FarmMessage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {

class AES256;

// ---- failures ---------------------------------------------------------------

// The protocol's failure; shows itself as "FarmTalk error: " and its text.
class FarmTalkError : public VantorellError {
public:
    explicit FarmTalkError(const std::string &message);
    const std::string &message() const { return message_; }
    const char *typeName() const override { return "FarmTalkError"; }

private:
    std::string message_;
};

// A failure while receiving files; the tractor handles it apart from others.
class FarmTalkReceiveError : public FarmTalkError {
public:
    using FarmTalkError::FarmTalkError;
    const char *typeName() const override { return "FarmTalkReceiveError"; }
};

// A socket that failed or timed out outside the protocol (connecting, a
// waiting one-shot command).
class SocketError : public VantorellError {
public:
    explicit SocketError(const std::string &what, int error = 0, bool timedOut = false)
        : VantorellError(what), error_(error), timedOut_(timedOut) {}
    int error() const { return error_; }
    bool timedOut() const { return timedOut_; }
    const char *typeName() const override { return "SocketError"; }

private:
    int error_;
    bool timedOut_;
};

// Seconds on the monotonic clock.
double monotonic();

// ---- framing ------------------------------------------------------------------

constexpr size_t InitialBufferSize = 128;
// The engine fills a connection with messages until its outgoing buffer holds this much.
constexpr size_t FillTarget = 131072;
// Largest frame accepted from a peer. Upload and file chunks are at most a
// few MiB; a longer length is a broken or hostile peer, not a message.
constexpr size_t MaxFrameSize = size_t(256) << 20;

// The cipher of one direction of a connection.
class FarmCryptor {
public:
    static constexpr size_t BlockSize = 16;

    explicit FarmCryptor(std::string key);
    ~FarmCryptor();

    // The 16 pad bytes 16, 15, ..., 1 that go before a message's fields.
    static std::string_view padding();
    // Drops (length mod 16) bytes from the front of the region and encrypts the
    // rest; the first call puts the fresh initialisation vector in front.
    std::string encrypt(std::string_view region);
    // The plaintext without its pad; the first call takes the vector from the front.
    std::string decrypt(std::string_view frame);

    // What the buffers use, without copies:
    // bytes put in front of the ciphertext (16 until the chain has started).
    size_t headerSize() const;
    // `out` holds headerSize() bytes of room, then `size` bytes of padded
    // plaintext, which is encrypted in place.
    void encryptInPlace(char *out, size_t size);
    // Decrypts a frame into memory of its own; `plain` is the plaintext after the pad.
    struct Plaintext {
        std::shared_ptr<const char> keeper;
        std::string_view plain;
    };
    Plaintext decryptShared(std::string_view frame);

    bool started() const { return bool(_cipher); }
    // Forgets the plaintext buffers kept for reuse.
    void releaseSpares() { spares_.clear(); }

private:
    std::string _key;
    std::unique_ptr<AES256> _cipher;
    // Plaintext buffers of earlier messages, reused once nobody holds them, so
    // a stream of large messages does not map and unmap memory for each one.
    struct Spare {
        std::shared_ptr<char> memory;
        size_t size;
    };
    std::vector<Spare> spares_;
    std::shared_ptr<char> plaintextBuffer(size_t size);
};

// The growable byte buffer of one direction of a connection.
class FarmBuffer {
public:
    FarmBuffer();

    size_t len() const { return end - start; }
    // Room for n more bytes after `end`; grows to exactly the size needed.
    void accommodate(size_t n);
    bool startswith(std::string_view bytes) const;
    void putBytes(std::string_view bytes);
    // Appends one encrypted message frame.
    void putTuple(const Message &fields);
    // Makes room for (grow_hint or 0) + 16 bytes and hands the whole free space
    // to `reader(char *space, size_t size) -> size_t`; returns what it read.
    template <typename Reader>
    size_t append(Reader &&reader) {
        accommodate(grow_hint.value_or(0) + 16);
        const size_t n = reader(store_.get() + end, size_ - end);
        end += n;
        return n;
    }
    std::string_view memoryView() const { return {store_.get() + start, len()}; }
    void removeLeadingBytes(size_t n);
    // The data of the complete frame at the front (valid until the buffer is
    // next written), or absent.
    std::optional<std::string_view> getMsg();
    // The next complete message, decrypted and split into fields, or absent.
    std::optional<Message> getMsgAsList();
    void shrink();
    size_t capacity() const { return size_; }

    size_t start = 0;
    size_t end = 0;
    std::unique_ptr<FarmCryptor> cryptor;
    std::optional<size_t> grow_hint;

private:
    std::unique_ptr<char[]> store_;
    size_t size_ = 0;
};

// Splits a decrypted plaintext into its fields. Text fields are checked to be
// UTF-8; the file data of "filewrite" and "corralwrite2" stays raw, as views
// into the plaintext kept alive by `keeper`.
Message splitFields(std::string_view plain, const std::shared_ptr<const char> &keeper);

// ---- connection -------------------------------------------------------------

struct Address {
    std::string host;
    int port = 0;
    std::string toString() const;
};

// The receiving side's RSA decryption of the exchanged key; fails by throwing.
using KeyDecoder = std::function<std::string(std::string_view)>;

class FarmConnection {
public:
    // `socket` may be -1 for a connection fed by hand (tests, fuzzing).
    // `decoder` and `staticLinkKey` serve the receiving side only.
    FarmConnection(int socket, Address addr, KeyDecoder decoder = {}, std::string staticLinkKey = {});
    ~FarmConnection();
    FarmConnection(const FarmConnection &) = delete;
    FarmConnection &operator=(const FarmConnection &) = delete;

    // The agent's side: optionally the key-exchange frame, then the cryptors.
    void setupSender(const std::string &key, const std::optional<std::string> &encryptedKey = std::nullopt);
    // The farm's side: settles the key from the front of `incoming`; false
    // while more bytes are needed.
    bool setupReceiver();
    // One socket read, then every complete message into `message_list`.
    size_t receive();
    // Settles the key if needed and moves complete messages into `message_list`.
    void takeMessages();
    // Puts one message frame into `outgoing`; returns 0.
    size_t send(const Message &fields);
    // Writes what `outgoing` holds in one non-blocking call; bytes taken.
    size_t send();
    void close();
    void shrink_buffers();

    bool operator<(const FarmConnection &other) const { return order < other.order; }

    int socket;
    Address addr;
    KeyDecoder decoder;
    bool used_public_key = false;
    FarmBuffer incoming;
    FarmBuffer outgoing;
    std::deque<Message> message_list;
    std::optional<std::string> aeskey;
    double time_of_creation;
    int order = 0;
    double lastrecv;
    double lastsend;
    bool ready_to_send = true;
    long long recv_sequence = 0;
    // Through the socket since it opened: what one end took in against what
    // the other gave out is what the kernel held when a link went.
    long long bytes_sent = 0;
    long long bytes_received = 0;

private:
    std::string staticLinkKey_;
};

// The frame that starts a connection with a conversation key: eight digits,
// a colon, the Base64 text of the RSA-encrypted key.
std::string keyExchangeFrame(const std::string &encryptedKeyText);

// ---- engine -----------------------------------------------------------------

// A connected pair of local sockets: other threads wake the engine's wait.
class SocketPair {
public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void notify();               // any thread
    void clear_notifications();  // drains without blocking
    void close();
    int read_socket = -1;
    int write_socket = -1;

private:
    char buffer_[1024];
};

// Units per second of the busiest two-second slot of the last eight seconds.
class ThroughputMonitor {
public:
    void record(long long units) { record_at(units, monotonic()); }
    long long avgrate() const { return avgrate_at(monotonic()); }
    void record_at(long long units, double now);
    long long avgrate_at(double now) const;

private:
    std::map<long long, long long> slots_;
};

struct TxrxResult {
    bool was_interrupted_by_socket_pair = false;
};

class FarmTalk {
public:
    using LogFunction = std::function<void(std::string_view)>;
    // Yields the next message to send, or absent when it has none now.
    using Producer = std::function<std::optional<Message>()>;

    explicit FarmTalk(LogFunction log);
    ~FarmTalk();
    FarmTalk(const FarmTalk &) = delete;
    FarmTalk &operator=(const FarmTalk &) = delete;

    void add_connection(std::unique_ptr<FarmConnection> connection);
    size_t connections() const { return _fconns.size(); }
    FarmConnection &connection(size_t index) { return *_fconns.at(index); }
    const std::string &ipaddr() const { return _ip_addr; }

    // Posts a message for sending; any thread.
    void send(Message fields);
    // Numbers messages (posted ones first, then the producer's) and puts them
    // into ready connections, filling each to FillTarget before the next.
    void fill_ready_connections(const Producer &producer = {});
    // Writes, waits on all sockets (and the pair) up to `timeout` seconds, reads.
    TxrxResult txrx(double timeout, SocketPair *socketPair = nullptr);
    // The next message in sequence, if it has arrived.
    std::optional<Message> next_incoming_message();
    // Every message that is next in sequence now, in order.
    std::vector<Message> incoming_messages();

    void shrink_buffers();
    void close();
    void dump();

    long long avg_send_rate() const { return _send_monitor.avgrate(); }
    long long avg_recv_rate() const { return _recv_monitor.avgrate(); }
    long long send_sequence() const { return _send_sequence; }
    long long recv_sequence() const { return _recv_sequence; }
    Message last_msg_received() const { return _last_msg_received; }
    double lastsend() const { return lastsend_; }
    double lastrecv() const { return lastrecv_; }
    bool debug() const { return _debug; }
    void set_debug(bool on) { _debug = on; }
    // Messages received but waiting for an earlier number.
    size_t waiting_messages() const { return _message_collator.size(); }
    // Bytes read from the sockets that nobody has taken yet: frames not yet
    // whole, and the fields of messages not yet handed out. Lost with the
    // connections, so a peer sends them again.
    size_t held_bytes() const;

private:
    void collate(FarmConnection &connection);
    std::optional<Message> takePosted();

    LogFunction _log;
    bool _debug = false;
    std::vector<std::unique_ptr<FarmConnection>> _fconns;
    std::map<int, FarmConnection *> _socket_map;
    long long _send_sequence = 0;
    long long _recv_sequence = 0;
    std::map<long long, Message> _message_collator;
    std::mutex _queue_lock;
    std::deque<Message> _outbound_message_queue;
    ThroughputMonitor _recv_monitor;
    ThroughputMonitor _send_monitor;
    Message _last_msg_received;
    Message _last_msg_sent;
    std::string _ip_addr;
    double lastrecv_;
    double lastsend_;
};

// ---- sockets and proxy --------------------------------------------------------

// Process-wide SOCKS5 proxy settings, read at each socket creation.
struct SocksProxy {
    std::string Address;
    int Port = 0;
    std::string Username;
    std::string Password;

    static SocksProxy current();
    static void set(const SocksProxy &proxy);
    bool enabled() const { return !Address.empty() && Port != 0; }
};

// A TCP socket to be connected, directly or through the proxy configured
// when it was made.
class PendingSocket {
public:
    explicit PendingSocket(std::optional<SocksProxy> proxy) : proxy_(std::move(proxy)) {}
    // Connects within `timeout` seconds; the result is a connected,
    // non-blocking socket the caller owns. SocketError on failure.
    int connect(const Address &to, double timeout);
    bool viaProxy() const { return proxy_.has_value(); }

private:
    std::optional<SocksProxy> proxy_;
};

PendingSocket make_socket();
// Shuts the socket down both ways and closes it; never fails.
void close_socket(int socket);
// The local (host, port) of a socket.
Address local_address(int socket);
// Waits until the socket can be read (or written); SocketError on time-out.
void wait_socket(int socket, bool forWrite, double timeout);

// ---- one-shot commands ------------------------------------------------------

// One command over its own short-lived connection with the static link key,
// retried on fresh connections until its deadline.
class FarmCommand {
public:
    FarmCommand(std::string staticLinkKey, std::optional<std::string> agentguid, Address address,
                std::optional<double> timeout = std::nullopt, std::string version = {}, bool addSequence = true,
                int max_connection_attempts = 0);
    ~FarmCommand();

    // The answer's fields (without its number), or absent when none came in time.
    std::optional<Message> response(const Message &command, double timeout = 30);
    void close();

    int connection_attempts() const { return connection_attempts_; }

private:
    bool connect(double timeout);
    void sendMessage(const Message &fields);

    std::string staticLinkKey_;
    std::optional<std::string> agentguid_;
    Address address_;
    std::optional<double> timeout_;
    std::string version_;
    bool addSequence_;
    int max_connection_attempts_;
    std::unique_ptr<FarmConnection> fconn_;
    long long sequence_ = 0;
    int connection_attempts_ = 0;
};

}  // namespace vantorell
