// Framing: the frame and field length prefixes, the per-direction cryptor and
// the growable buffer each direction of a connection works in.
#include "farmtalk/FarmTalk.h"
#include "common/Text.h"
#include "farmtalk/Crypt2.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace vantorell {

// Turns lists of fields into encrypted, length-prefixed frames and back. On the way out putTuple()
// lays prefix, pad and fields into the buffer and encrypts them in place; on the way in getMsg()
// cuts out one whole frame, decryptShared() decrypts it and splitFields() parses it. The pending
// bytes lie between start and end, and a view from getMsg() lasts only until the next write. A
// cryptor carries its chain from frame to frame, so each direction has its own and must see its
// frames in order, each once.
FarmTalkError::FarmTalkError(const std::string &message)
    : VantorellError("FarmTalk error: " + message), message_(message) {}

double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

std::string hexBytes(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// b'...' with non-printable bytes escaped, for failure texts about raw bytes.
std::string bytesRepr(std::string_view bytes, bool asBytes = true) {
    std::string out = asBytes ? "b'" : "'";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) out.push_back(char(c));
            else if (!asBytes && c >= 0x80) out.push_back(char(c));  // text: UTF-8 as is
            else out += fmt::format("\\x{:02x}", c);
        }
    }
    out.push_back('\'');
    return out;
}

struct Prefix {
    size_t dataStart;
    uint64_t length;
};

// A decimal length and a colon at p. Absent when the limit comes while still
// on digits (more bytes may complete it); a run longer than `maxDigits` is
// invalid at once, so that a stream of digits never makes us wait forever.
std::optional<Prefix> readPrefix(const char *base, size_t p, size_t limit, size_t maxDigits) {
    size_t q = p;
    uint64_t value = 0;
    auto invalid = [&] {
        return FarmTalkError("Invalid message prefix: " +
                             hexBytes(std::string_view(base + p, std::min<size_t>(12, limit - p))));
    };
    while (q < limit && base[q] >= '0' && base[q] <= '9') {
        // Tested before the digit is added, so exactly maxDigits digits still pass and value
        // cannot overflow with the limits used here.
        if (q - p == maxDigits) throw invalid();
        value = value * 10 + uint64_t(base[q] - '0');
        ++q;
    }
    // No bytes, or digits up to the limit: getMsg() waits for more, while splitFields(), whose
    // input is already complete, makes it an error.
    if (q == limit) return std::nullopt;
    if (q == p || base[q] != ':') throw invalid();
    return Prefix{q + 1, value};
}

constexpr size_t MaxFrameDigits = 10;
constexpr size_t MaxFieldDigits = 19;  // below 2^64

// Must agree with what fmt prints, since putTuple() sizes the frame with it before writing. Zero
// counts as one digit because an empty field is written "0:".
size_t decimalDigits(size_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}


}  // namespace

// ---- message helpers ---------------------------------------------------------

std::string debugFields(const Message &fields) {
    std::string out = "[";
    bool first = true;
    for (const Field &f : fields) {
        if (!first) out += ", ";
        first = false;
        const std::string_view d = f.data();
        bool ascii = !d.empty() && d.size() <= 100;
        for (size_t i = 0; ascii && i < d.size(); ++i) ascii = static_cast<unsigned char>(d[i]) < 0x80;
        if (ascii) out += d;
        else out += fmt::format("<{} bytes>", d.size());
    }
    out += "]";
    return out;
}

std::string listForm(const Message &fields, size_t cut) {
    std::string out = "[";
    bool first = true;
    for (const Field &f : fields) {
        if (!first) out += ", ";
        first = false;
        std::string_view d = f.data();
        if (d.size() > cut) {
            // With cut 2, "aé" (61 c3 a9) has the continuation byte a9 at index 2, so n steps back
            // to 1 and "a" remains.
            size_t n = cut;
            // Text is cut on a character boundary.
            while (f.isText() && n > 0 && (static_cast<unsigned char>(d[n]) & 0xc0) == 0x80) --n;
            d = d.substr(0, n);
        }
        out += bytesRepr(d, f.isRaw());
    }
    out += "]";
    return out;
}

// "3:iam1:5" gives the fields "iam" and "5"; empty input gives an empty message. The keeper must
// own the memory behind plain, as raw fields go on pointing into it.
Message splitFields(std::string_view plain, const std::shared_ptr<const char> &keeper) {
    Message fields;
    size_t p = 0;
    while (p < plain.size()) {
        auto incomplete = [&] {
            return FarmTalkError("Incomplete message received, first few bytes are: " +
                                 bytesRepr(plain.substr(p, 10)));
        };
        const auto prefix = readPrefix(plain.data(), p, plain.size(), MaxFieldDigits);
        if (!prefix) throw incomplete();
        // A field longer than what is left would be a cut-off, corrupt field.
        if (prefix->length > plain.size() - prefix->dataStart) throw incomplete();
        const std::string_view data = plain.substr(prefix->dataStart, size_t(prefix->length));
        // The position and the second field decide: the third field after "filewrite" and the
        // fourth after "corralwrite2" stay uncopied views and may hold any bytes. The others must
        // be UTF-8 and are copied.
        const bool raw = (fields.size() == 2 && fields[1] == "filewrite") ||
                         (fields.size() == 3 && fields[1] == "corralwrite2");
        if (raw) {
            fields.push_back(Field::view(data, keeper));
        } else {
            if (!isValidUtf8(data))
                throw FarmTalkError(fmt::format("Field {} of a received message is not valid UTF-8", fields.size()));
            fields.emplace_back(std::string(data));
        }
        p = prefix->dataStart + size_t(prefix->length);
    }
    return fields;
}

// Padded to eight digits, so 344 characters give "00000344:". setupReceiver() knows a key frame by
// its four leading zeros, which holds for texts below 10000 characters; putTuple() writes its
// lengths without leading zeros.
std::string keyExchangeFrame(const std::string &encryptedKeyText) {
    return fmt::format("{:08d}:", encryptedKeyText.size()) + encryptedKeyText;
}

// ---- FarmCryptor -------------------------------------------------------------

FarmCryptor::FarmCryptor(std::string key) : _key(std::move(key)) {
    if (_key.size() != AES256::KeySize)
        throw FarmTalkError(fmt::format("AES key must be 32 bytes, not {}", _key.size()));
}

FarmCryptor::~FarmCryptor() = default;

std::string_view FarmCryptor::padding() {
    static const char bytes[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    return {bytes, 16};
}

// Ask before encryptInPlace(), whose first call creates the cipher and so turns the answer to 0.
size_t FarmCryptor::headerSize() const { return _cipher ? 0 : BlockSize; }

// The size must be a multiple of 16. On the first call the random vector is written in front,
// unencrypted, and the data must already lie right behind it.
void FarmCryptor::encryptInPlace(char *out, size_t size) {
    if (!_cipher) {
        _cipher = std::make_unique<AES256>(_key);
        std::memcpy(out, _cipher->get_IV().data(), BlockSize);
        out += BlockSize;
    }
    _cipher->encrypt(out, size, out);
}

// Expects padding() followed by the fields and drops the excess from the front. With 5 bytes of
// fields the region is 21 bytes, so 5 are dropped and the pad left runs from 11 down to 1.
std::string FarmCryptor::encrypt(std::string_view region) {
    const std::string_view body = region.substr(region.size() % BlockSize);
    const size_t header = headerSize();
    std::string out(header + body.size(), '\0');
    std::memcpy(out.data() + header, body.data(), body.size());
    encryptInPlace(out.data(), body.size());
    return out;
}

// The first frame begins with the vector, which creates the cipher; later frames carry data only.
// The returned view starts behind the pad and stays valid as long as a copy of the keeper lives.
FarmCryptor::Plaintext FarmCryptor::decryptShared(std::string_view frame) {
    if (!_cipher) {
        if (frame.size() < BlockSize)
            throw FarmTalkError(fmt::format(
                "First message of {} bytes is too short to hold the initialisation vector", frame.size()));
        _cipher = std::make_unique<AES256>(_key, frame.substr(0, BlockSize));
        frame.remove_prefix(BlockSize);
    }
    if (frame.size() % BlockSize != 0)
        throw FarmTalkError(
            fmt::format("Received message of {} bytes is not a whole number of 16-byte blocks", frame.size()));
    if (frame.empty()) throw FarmTalkError("Received an empty message");
    std::shared_ptr<char> plain = plaintextBuffer(frame.size());
    _cipher->decrypt(frame.data(), frame.size(), plain.get());
    // The pad counts down from its length to 1; anything else is a wrong key or a broken stream.
    const size_t pad = static_cast<unsigned char>(plain.get()[0]);
    // A first byte of 3 must be followed by 2 and 1. Fields that fill whole blocks still get a pad
    // of 16, so 0 is never valid.
    bool good = pad >= 1 && pad <= BlockSize && pad <= frame.size();
    for (size_t i = 0; good && i < pad; ++i) good = static_cast<unsigned char>(plain.get()[i]) == pad - i;
    if (!good) throw FarmTalkError("Invalid pad bytes in received message");
    return {std::shared_ptr<const char>(plain), std::string_view(plain.get() + pad, frame.size() - pad)};
}

// Returns at least size bytes with arbitrary contents. A use_count() of 1 means only spares_ holds
// the block; the copy returned here marks it as taken again.
std::shared_ptr<char> FarmCryptor::plaintextBuffer(size_t size) {
    constexpr size_t MaxSpares = 4;
    for (Spare &spare : spares_) {
        if (spare.size >= size && spare.memory.use_count() == 1) {
            // The last holder let go on another thread: see its reads finished.
            std::atomic_thread_fence(std::memory_order_acquire);
            return spare.memory;
        }
    }
    std::shared_ptr<char> fresh(new char[size], std::default_delete<char[]>());
    if (spares_.size() < MaxSpares) {
        spares_.push_back({fresh, size});
    } else {
        // Replace the smallest one nobody holds, if there is one.
        Spare *victim = nullptr;
        // No free spare was large enough, so the smallest free one is the least useful. If all are
        // held, the fresh block is not kept and dies with its last holder.
        for (Spare &spare : spares_)
            if (spare.memory.use_count() == 1 && (!victim || spare.size < victim->size)) victim = &spare;
        if (victim) *victim = {fresh, size};
    }
    return fresh;
}

std::string FarmCryptor::decrypt(std::string_view frame) { return std::string(decryptShared(frame).plain); }

// ---- FarmBuffer ----------------------------------------------------------------

FarmBuffer::FarmBuffer() : store_(new char[InitialBufferSize]), size_(InitialBufferSize) {}

// Makes room for n bytes behind end. With size_ 100, start 60 and end 90, asking for 30 moves the
// 30 live bytes to the front, as 30 + 30 fits; only a larger need allocates. Pointers into the
// buffer may be stale afterwards.
void FarmBuffer::accommodate(size_t n) {
    if (n <= size_ - end) return;
    const size_t live = len();
    if (n > SIZE_MAX - live) throw FarmTalkError("Buffer size overflow");
    if (live + n > size_) {
        std::unique_ptr<char[]> grown(new char[live + n]);
        if (live) std::memcpy(grown.get(), store_.get() + start, live);
        store_ = std::move(grown);
        size_ = live + n;
    } else if (live) {
        std::memmove(store_.get(), store_.get() + start, live);
    }
    start = 0;
    end = live;
}

bool FarmBuffer::startswith(std::string_view bytes) const {
    return len() >= bytes.size() && std::memcmp(store_.get() + start, bytes.data(), bytes.size()) == 0;
}

void FarmBuffer::putBytes(std::string_view bytes) {
    accommodate(bytes.size());
    if (!bytes.empty()) std::memcpy(store_.get() + end, bytes.data(), bytes.size());
    end += bytes.size();
}

void FarmBuffer::putTuple(const Message &fields) {
    if (!cryptor) throw FarmTalkError("No key is set on this connection");
    // The frame is laid out in place: prefix, vector (first frame only), pad,
    // fields; then the pad and fields are encrypted where they lie. The field
    // data is copied once, into this buffer.
    size_t fieldBytes = 0;
    for (const Field &f : fields) fieldBytes += decimalDigits(f.size()) + 1 + f.size();
    // Between 1 and 16, never 0. The fields "3:iam" and "1:5" take 8 bytes, so the pad is 8 and
    // the frame 16 bytes, or 32 with the vector of the first frame.
    const size_t pad = FarmCryptor::BlockSize - fieldBytes % FarmCryptor::BlockSize;
    const size_t plainSize = pad + fieldBytes;
    const size_t frameSize = cryptor->headerSize() + plainSize;
    char prefix[32];
    const size_t prefixSize = size_t(fmt::format_to(prefix, "{}:", frameSize) - prefix);
    // Comes before any pointer into the store is taken, as it may replace that memory.
    accommodate(prefixSize + frameSize);

    char *frame = store_.get() + end + prefixSize;
    std::memcpy(store_.get() + end, prefix, prefixSize);
    char *q = frame + cryptor->headerSize();
    std::memcpy(q, FarmCryptor::padding().data() + FarmCryptor::BlockSize - pad, pad);
    q += pad;
    for (const Field &f : fields) {
        q = fmt::format_to(q, "{}:", f.size());
        if (f.size()) std::memcpy(q, f.data().data(), f.size());
        q += f.size();
    }
    cryptor->encryptInPlace(frame, plainSize);
    end += prefixSize + frameSize;
}

void FarmBuffer::removeLeadingBytes(size_t n) {
    if (n >= len()) start = end = 0;
    else start += n;
}

// An absent result means more bytes are needed. grow_hint then says how many if the prefix was
// complete, and stays empty if it was not.
std::optional<std::string_view> FarmBuffer::getMsg() {
    grow_hint.reset();
    const auto prefix = readPrefix(store_.get(), start, end, MaxFrameDigits);
    if (!prefix) return std::nullopt;
    if (prefix->length > MaxFrameSize)
        throw FarmTalkError(
            fmt::format("Message of {} bytes is larger than the limit of {} bytes", prefix->length, MaxFrameSize));
    const size_t frameEnd = prefix->dataStart + size_t(prefix->length);
    if (frameEnd > end) {
        grow_hint = frameEnd - end;
        return std::nullopt;
    }
    const std::string_view data(store_.get() + prefix->dataStart, size_t(prefix->length));
    // The bytes stay where they are until the buffer is next written.
    removeLeadingBytes(frameEnd - start);
    return data;
}

std::optional<Message> FarmBuffer::getMsgAsList() {
    const auto frame = getMsg();
    if (!frame) return std::nullopt;
    if (!cryptor) throw FarmTalkError("No key is set on this connection");
    // The frame still lies in this buffer, so it is decrypted before anything can write there; the
    // plaintext has its own memory.
    const FarmCryptor::Plaintext plain = cryptor->decryptShared(*frame);
    return splitFields(plain.plain, plain.keeper);
}

// Goes back to the initial size, or to the length of the pending bytes if that is larger, so
// nothing unread or unsent is lost.
void FarmBuffer::shrink() {
    if (cryptor) cryptor->releaseSpares();
    const size_t wanted = std::max(InitialBufferSize, len());
    if (wanted >= size_) return;
    std::unique_ptr<char[]> smaller(new char[wanted]);
    const size_t live = len();
    if (live) std::memcpy(smaller.get(), store_.get() + start, live);
    store_ = std::move(smaller);
    size_ = wanted;
    start = 0;
    end = live;
}

}  // namespace vantorell
