// One FarmTalk connection: a socket, its two buffers and their cryptors, and
// both ends of the key exchange.
#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"

#include <fmt/format.h>

#include <cerrno>
#include <sys/socket.h>

namespace vantorell {

// Moves messages between a socket and two buffers, one per direction. The connecting side calls
// setupSender(), which sets the cryptors at once; the accepting side settles the key in
// setupReceiver(), called from takeMessages() when the first bytes arrive. After that receive()
// reads, decrypts and appends to message_list, while send(fields) queues a frame and send() writes
// what the socket takes. Socket failures and broken frames surface as FarmTalkError.
std::string Address::toString() const { return fmt::format("{}:{}", host, port); }

FarmConnection::FarmConnection(int socket_, Address addr_, KeyDecoder decoder_, std::string staticLinkKey)
    : socket(socket_),
      addr(std::move(addr_)),
      decoder(std::move(decoder_)),
      time_of_creation(monotonic()),
      lastrecv(time_of_creation),
      lastsend(time_of_creation),
      staticLinkKey_(std::move(staticLinkKey)) {}

FarmConnection::~FarmConnection() { close(); }

// The key frame is queued first and unencrypted, because the peer needs it to read the frames that
// follow. Without encryptedKey the peer must already know the key.
void FarmConnection::setupSender(const std::string &key, const std::optional<std::string> &encryptedKey) {
    if (encryptedKey) outgoing.putBytes(keyExchangeFrame(*encryptedKey));
    aeskey = key;
    incoming.cryptor = std::make_unique<FarmCryptor>(key);
    outgoing.cryptor = std::make_unique<FarmCryptor>(key);
    if (socket >= 0) send();
}

bool FarmConnection::setupReceiver() {
    // Four bytes are needed to tell a key frame from a message. False means wait for more, and
    // nothing has been consumed.
    if (incoming.len() < 4) return false;
    std::string key;
    if (incoming.startswith("0000")) {
        const auto frame = incoming.getMsg();
        if (!frame) return false;
        if (!decoder) throw FarmTalkError("Received an encrypted AES key, but no decoder present");
        std::string why;
        const auto wrapped = base64_decode(*frame, &why);
        if (!wrapped)
            throw FarmTalkError(fmt::format("Unable to base64 decode incoming AES key of {} bytes: {}", frame->size(), why));
        try {
            key = decoder(*wrapped);
        } catch (const std::exception &e) {
            throw FarmTalkError(fmt::format("Unable to RSA decrypt incoming AES key of {} bytes: {}", wrapped->size(),
                                            e.what()));
        }
        if (key.size() != AES256::KeySize)
            throw FarmTalkError(fmt::format("Initial key exchanged was {} bytes; expecting 32", key.size()));
        used_public_key = true;
    } else {
        // No exchange: the bytes are already the first message frame.
        if (staticLinkKey_.empty()) throw FarmTalkError("Received no AES key, and no static link key is set");
        key = staticLinkKey_;
    }
    aeskey = key;
    incoming.cryptor = std::make_unique<FarmCryptor>(key);
    outgoing.cryptor = std::make_unique<FarmCryptor>(key);
    return true;
}

// Bytes behind the key frame may already hold messages, so the loop runs right after the setup. It
// stops at the first incomplete frame, which stays in the buffer for the next read.
void FarmConnection::takeMessages() {
    if (!incoming.cryptor && !setupReceiver()) return;
    while (auto message = incoming.getMsgAsList()) message_list.push_back(std::move(*message));
}

size_t FarmConnection::receive() {
    int failure = 0;
    const size_t n = incoming.append([&](char *space, size_t size) -> size_t {
        for (;;) {
            const ssize_t got = ::recv(socket, space, size, 0);
            if (got >= 0) return size_t(got);
            if (errno == EINTR) continue;
            // Saved at once, because errno may change before it is examined; the 0 returned here
            // would otherwise look like the peer closing.
            failure = errno;
            return 0;
        }
    });
    if (failure == EAGAIN || failure == EWOULDBLOCK) return 0;  // woken without data
    // Every other failure of a connected socket (refused, reset, aborted,
    // timed out by the stack) ends the connection.
    if (failure) throw FarmTalkError(fmt::format("Got error {} during receive on connection {}.", failure, order));
    if (n == 0) throw FarmTalkError(fmt::format("Socket was closed on connection {}.", order));
    bytes_received += (long long)n;
    lastrecv = monotonic();
    takeMessages();
    return n;
}

// Encrypts and queues only; the bytes leave with a later send() without arguments, hence the 0.
size_t FarmConnection::send(const Message &fields) {
    outgoing.putTuple(fields);
    return 0;
}

size_t FarmConnection::send() {
    if (outgoing.len() == 0 || socket < 0) return 0;
    const std::string_view bytes = outgoing.memoryView();
    ssize_t sent;
    do {
        // Does not block, and a closed peer gives an error instead of SIGPIPE. A partial write is
        // normal: the rest stays in outgoing for the next call.
        sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw FarmTalkError(fmt::format("Could not send on connection {}, errno={}", order, errno));
    }
    outgoing.removeLeadingBytes(size_t(sent));
    bytes_sent += (long long)sent;
    lastsend = monotonic();
    return size_t(sent);
}

// May be called repeatedly, as socket is -1 after the first time. Fresh buffers discard unsent and
// unparsed bytes together with the cryptors; messages already in message_list remain.
void FarmConnection::close() {
    if (socket >= 0) close_socket(socket);
    socket = -1;
    incoming = FarmBuffer();
    outgoing = FarmBuffer();
}

void FarmConnection::shrink_buffers() {
    incoming.shrink();
    outgoing.shrink();
}

}  // namespace vantorell
