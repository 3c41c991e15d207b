/*
 * Wraps OpenSSL for random bytes, base64, AES-256-CBC and RSA with PKCS#1 v1.5 padding;
 * encrypted_key_text joins the last two steps of sending a key, RSA and then base64. An AES256
 * object creates one OpenSSL context per direction at first use and carries the cipher chain in it
 * from call to call, so data must pass through in stream order. Failures are thrown as CryptError,
 * except in base64_decode, which returns nullopt and a reason.
 */
#include "farmtalk/Crypt2.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>

namespace vantorell {

namespace {

// OpenSSL's reason for the last failure; empties its error queue.
std::string sslError() {
    std::string text;
    unsigned long code;
    // The queue belongs to the thread and outlives the failed call; emptying it keeps old errors
    // out of the next message.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("unknown OpenSSL failure") : text;
}

const EVP_CIPHER *aes256cbc() {
    // Fetched once: the implicit fetch of EVP_aes_256_cbc costs a lookup per context.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    // Should the fetch fail, the null is remembered and the built-in cipher serves instead.
    return cipher ? cipher : EVP_aes_256_cbc();
}

// The shared pointer takes over the caller's reference, so copies of a key object share one
// EVP_PKEY and the last one frees it.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY *key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

// The BIO reads the text in place without copying it, so the text must outlive the BIO.
std::unique_ptr<BIO, BioFree> memBio(std::string_view text) {
    // The length is passed as an int, and a negative one would make OpenSSL look for a terminating
    // zero instead.
    if (text.size() > INT_MAX) throw CryptError("Key text is too long");
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), int(text.size())));
}

std::string bioText(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Copied by length, because the memory belongs to the BIO and goes with it.
    return std::string(data, size_t(n));
}

}  // namespace

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(count)) != 1)
        throw CryptError("No random bytes: " + sslError());
    return out;
}

std::string new_conversation_key() { return random_bytes(AES256::KeySize); }

std::string base64_encode(std::string_view data) {
    // Every started group of 3 bytes takes 4 characters: 32 bytes give 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (data.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(data.data()), int(data.size()));
    out.resize(size_t(n));
    return out;
}

// Strict on purpose of a single spelling per value: line breaks, spaces and missing padding are
// all refused. Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text, std::string *error) {
    // Indexed by the unsigned character value, with -1 for whatever lies outside the alphabet. "="
    // is among those, so padding anywhere but at the end is an error.
    static const std::array<signed char, 256> table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    auto fail = [&](std::string why) -> std::optional<std::string> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (text.size() % 4 != 0) return fail(fmt::format("length {} is not a multiple of 4", text.size()));
    size_t padding = 0;
    // At most two characters count as padding. In "A===" the second character is still live, so it
    // is refused as invalid at position 1.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Characters of this group that carry data: 4, or in the last group 3 or 2 when it is
        // padded.
        const size_t live = last ? 4 - padding : 4;
        unsigned value = 0;
        for (size_t j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + j]);
            int v = 0;
            if (j < live) {
                v = table[c];
                if (v < 0) return fail(fmt::format("invalid character at position {}", i + j));
            }
            value = value << 6 | unsigned(v);
        }
        // The group is now 24 bits, and 2, 3 or 4 live characters yield 1, 2 or 3 bytes. "QUI="
        // gives 0x414200, hence "AB"; "QUJ=" gives 0x414240, whose low byte 0x40 would be dropped,
        // so it is refused below.
        out.push_back(char(value >> 16));
        if (live > 2) out.push_back(char(value >> 8 & 0xff));
        if (live > 3) out.push_back(char(value & 0xff));
        // Bits under the padding must be zero, or two texts would mean one key.
        if ((live == 3 && (value & 0xff)) || (live == 2 && (value & 0xffff)))
            return fail("non-zero bits before the padding");
    }
    return out;
}

// ---- AES256 ---------------------------------------------------------------

AES256::AES256(std::string_view key, std::optional<std::string_view> iv) : key_(key) {
    // OpenSSL takes key and vector as bare pointers and reads 32 and 16 bytes from them, so both
    // lengths must be checked here.
    if (key.size() != KeySize) throw CryptError(fmt::format("AES key must be 32 bytes, not {}", key.size()));
    if (iv) {
        if (iv->size() != BlockSize)
            throw CryptError(fmt::format("AES initialisation vector must be 16 bytes, not {}", iv->size()));
        iv_ = std::string(*iv);
    } else {
        // The decrypting side needs this same vector to recover the first block.
        iv_ = random_bytes(BlockSize);
    }
}

AES256::~AES256() {
    // Freeing null does nothing, so a direction that was never used needs no test.
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

EVP_CIPHER_CTX *AES256::context(bool encrypting) {
    // A reference to the member, so the new context is kept for later calls. Both directions start
    // from the same vector but then chain separately; encrypting does not move the decrypting
    // side.
    EVP_CIPHER_CTX *&ctx = encrypting ? enc_ : dec_;
    if (ctx) return ctx;
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, aes256cbc(), nullptr, reinterpret_cast<const unsigned char *>(key_.data()),
                                  reinterpret_cast<const unsigned char *>(iv_.data()), encrypting ? 1 : 0) != 1)
        throw CryptError("Unable to set up AES-256-CBC: " + sslError());
    // The chain runs on across calls, so OpenSSL must neither pad nor hold back a block.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return ctx;
}

// Encrypting 16 bytes and then 16 more gives the same output as 32 at once. The out buffer needs
// room for size bytes.
void AES256::encrypt(const char *in, size_t size, char *out) {
    if (size % BlockSize) throw CryptError(fmt::format("Cannot encrypt {} bytes: not whole blocks", size));
    EVP_CIPHER_CTX *ctx = context(true);
    // EVP takes int lengths; very large regions go in slices of whole blocks.
    constexpr size_t Slice = size_t(1) << 30;
    for (size_t done = 0; done < size;) {
        // The slice of 2^30 bytes fits an int and is a multiple of 16, so each cut falls between
        // blocks.
        const int n = int(std::min(Slice, size - done));
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out + done), &outl,
                              reinterpret_cast<const unsigned char *>(in + done), n) != 1 ||
            outl != n)
            throw CryptError("AES encryption failed: " + sslError());
        done += size_t(n);
    }
}

// Calls must follow the order in which the data was encrypted. With no padding to check, a wrong
// key yields wrong bytes rather than an error.
void AES256::decrypt(const char *in, size_t size, char *out) {
    if (size % BlockSize) throw CryptError(fmt::format("Cannot decrypt {} bytes: not whole blocks", size));
    EVP_CIPHER_CTX *ctx = context(false);
    constexpr size_t Slice = size_t(1) << 30;
    for (size_t done = 0; done < size;) {
        const int n = int(std::min(Slice, size - done));
        int outl = 0;
        if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out + done), &outl,
                              reinterpret_cast<const unsigned char *>(in + done), n) != 1 ||
            outl != n)
            throw CryptError("AES decryption failed: " + sslError());
        done += size_t(n);
    }
}

// Advances the same chain as the buffer form, so the same text encrypted twice on one object gives
// different output.
std::string AES256::encrypt(std::string_view plain) {
    std::string out(plain.size(), '\0');
    encrypt(plain.data(), plain.size(), out.data());
    return out;
}

std::string AES256::decrypt(std::string_view cipher) {
    std::string out(cipher.size(), '\0');
    decrypt(cipher.data(), cipher.size(), out.data());
    return out;
}

// ---- RSA ------------------------------------------------------------------

RsaPublicKey RsaPublicKey::fromPem(std::string_view pem) {
    auto bio = memBio(pem);
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!key) {
        // The older PKCS#1 form, "BEGIN RSA PUBLIC KEY".
        ERR_clear_error();
        // The first BIO has been read from, so the second attempt starts on a new one.
        auto bio2 = memBio(pem);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        RSA *rsa = PEM_read_bio_RSAPublicKey(bio2.get(), nullptr, nullptr, nullptr);
        if (rsa) {
            key = EVP_PKEY_new();
            // On success key owns rsa and frees it later; on failure it does not, so both are
            // released here.
            if (!key || EVP_PKEY_assign_RSA(key, rsa) != 1) {
                RSA_free(rsa);
                EVP_PKEY_free(key);
                key = nullptr;
            }
        }
#pragma GCC diagnostic pop
    }
    // The general PEM form can also hold other kinds of key, such as elliptic curve ones, which
    // are turned away here.
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        throw CryptError("Unable to read the RSA public key: " + sslError());
    }
    RsaPublicKey result;
    result.key_ = ownKey(key);
    return result;
}

int RsaPublicKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

// The padding takes at least 11 bytes, so a 2048-bit key accepts at most 256 - 11 = 245 bytes,
// ample for a 32-byte AES key. The padding is random, so equal input gives different output each
// time.
std::string RsaPublicKey::encrypt(std::string_view data) const {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t outl = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &outl, in, data.size()) != 1)
        throw CryptError("RSA encryption failed: " + sslError());
    // The call with a null output only asked for the size needed; the next one encrypts.
    std::string out(outl, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &outl, in, data.size()) != 1)
        throw CryptError("RSA encryption failed: " + sslError());
    out.resize(outl);
    return out;
}

RsaPrivateKey RsaPrivateKey::fromPem(std::string_view pem) {
    auto bio = memBio(pem);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        throw CryptError("Unable to read the RSA private key: " + sslError());
    }
    RsaPrivateKey result;
    result.key_ = ownKey(key);
    return result;
}

RsaPrivateKey RsaPrivateKey::generate(int bits) {
    EVP_PKEY *key = EVP_RSA_gen(unsigned(bits));
    if (!key) throw CryptError("RSA key generation failed: " + sslError());
    RsaPrivateKey result;
    result.key_ = ownKey(key);
    return result;
}

int RsaPrivateKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

std::string RsaPrivateKey::decrypt(std::string_view data) const {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // The first decrypt call reports an upper bound, not the real length: for a 2048-bit key up to
    // 256 bytes, trimmed after the second call to the 32 of an AES key.
    size_t outl = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &outl, in, data.size()) != 1)
        throw CryptError(sslError());
    std::string out(outl, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &outl, in, data.size()) != 1)
        throw CryptError(sslError());
    out.resize(outl);
    return out;
}

// No cipher or passphrase is given, so the PEM text holds the private key unencrypted.
std::string RsaPrivateKey::privateKeyPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw CryptError("Unable to write the private key: " + sslError());
    return bioText(bio.get());
}

// Writes the "BEGIN PUBLIC KEY" form, the one RsaPublicKey::fromPem tries first.
std::string RsaPrivateKey::publicKeyPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
        throw CryptError("Unable to write the public key: " + sslError());
    return bioText(bio.get());
}

// With a 2048-bit farm key the 256 encrypted bytes become 4 * (258 / 3) = 344 characters.
std::string encrypted_key_text(const RsaPublicKey &farmKey, std::string_view key) {
    return base64_encode(farmKey.encrypt(key));
}

}  // namespace vantorell
