#pragma once
// Link cryptography of FarmTalk: AES-256-CBC with a chain that continues
// across calls, the RSA PKCS#1 v1.5 key wrap of the key exchange, Base64, and
// the cryptographic random source. All of it is OpenSSL underneath.
#include "common/Error.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace vantorell {

class CryptError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "CryptError"; }
};

// Bytes from the cryptographic random source.
std::string random_bytes(size_t count);
// A fresh 32-byte conversation key.
std::string new_conversation_key();

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view data);
// Strict decoding: length a multiple of 4, only the standard alphabet, "="
// only as the last one or two characters. Nothing else is accepted; on
// failure the result is absent and `error` (if given) says why.
std::optional<std::string> base64_decode(std::string_view text, std::string *error = nullptr);

// AES with a 256-bit key in CBC mode, no padding. Every call continues the
// chain from the last block of the previous one, so the messages of one
// direction must pass through in order, each once.
class AES256 {
public:
    static constexpr size_t KeySize = 32;
    static constexpr size_t BlockSize = 16;

    // The key must be 32 bytes. Without a vector a random one is drawn.
    explicit AES256(std::string_view key, std::optional<std::string_view> iv = std::nullopt);
    ~AES256();
    AES256(const AES256 &) = delete;
    AES256 &operator=(const AES256 &) = delete;

    // Whole 16-byte blocks in, the same number of bytes out.
    std::string encrypt(std::string_view plain);
    std::string decrypt(std::string_view cipher);
    // The same over raw memory; `out` may be `in` (in place).
    void encrypt(const char *in, size_t size, char *out);
    void decrypt(const char *in, size_t size, char *out);

    const std::string &get_IV() const { return iv_; }

private:
    EVP_CIPHER_CTX *enc_ = nullptr;
    EVP_CIPHER_CTX *dec_ = nullptr;
    std::string key_;
    std::string iv_;
    EVP_CIPHER_CTX *context(bool encrypting);
};

// An RSA public key read from PEM ("PUBLIC KEY" or "RSA PUBLIC KEY").
class RsaPublicKey {
public:
    static RsaPublicKey fromPem(std::string_view pem);  // CryptError when unreadable
    // PKCS#1 v1.5 encryption; a fresh random padding every call.
    std::string encrypt(std::string_view data) const;
    int bits() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// An RSA private key read from PEM; the receiving side of the key exchange.
class RsaPrivateKey {
public:
    static RsaPrivateKey fromPem(std::string_view pem);  // CryptError when unreadable
    static RsaPrivateKey generate(int bits);
    // PKCS#1 v1.5 decryption; CryptError with OpenSSL's reason on failure.
    std::string decrypt(std::string_view data) const;
    std::string privateKeyPem() const;
    std::string publicKeyPem() const;
    int bits() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// The Base64 text of the key exchange: the key encrypted with the farm's public key.
std::string encrypted_key_text(const RsaPublicKey &farmKey, std::string_view key);

}  // namespace vantorell
