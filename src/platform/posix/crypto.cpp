// The POSIX side of crypto.hpp: OpenSSL's EVP.
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

namespace quayline::platform {

using boost::system::error_code;
using boost::system::result;

namespace {

// OpenSSL reports its failures on its own error queue, which nothing here reads: a failure is one code.
error_code libraryFailed() { return std::make_error_code(std::errc::protocol_error); }

struct freeCipherContext {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct freeDigestContext {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct freeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeKeyContext {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

result<sha1Digest> sha1(std::initializer_list<std::span<const unsigned char>> parts) {
    std::unique_ptr<EVP_MD_CTX, freeDigestContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return libraryFailed();
    for (const auto part : parts)
        if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) return libraryFailed();
    sha1Digest digest;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) return libraryFailed();
    return digest;
}

result<std::vector<unsigned char>> rsaEncrypt(std::span<const unsigned char> publicKey,
                                              std::span<const unsigned char> message) {
    if (publicKey.size() > LONG_MAX) return make_error_code(std::errc::invalid_argument);
    const unsigned char* der = publicKey.data();
    std::unique_ptr<EVP_PKEY, freeKey> key(d2i_PUBKEY(nullptr, &der, static_cast<long>(publicKey.size())));
    // The key must be the whole of the bytes, and an RSA key.
    if (!key || der != publicKey.data() + publicKey.size() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return make_error_code(std::errc::invalid_argument);
    std::unique_ptr<EVP_PKEY_CTX, freeKeyContext> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return libraryFailed();
    std::size_t size = 0;
    if (EVP_PKEY_encrypt(context.get(), nullptr, &size, message.data(), message.size()) != 1) return libraryFailed();
    std::vector<unsigned char> encrypted(size);
    // Fails too when the message does not fit the key with its padding.
    if (EVP_PKEY_encrypt(context.get(), encrypted.data(), &size, message.data(), message.size()) != 1)
        return make_error_code(std::errc::invalid_argument);
    encrypted.resize(size);
    return encrypted;
}

struct streamCipher::state {
    std::unique_ptr<EVP_CIPHER_CTX, freeCipherContext> context;
};

streamCipher::streamCipher(std::unique_ptr<state> s) : state_(std::move(s)) {}
streamCipher::streamCipher(streamCipher&&) noexcept = default;
streamCipher& streamCipher::operator=(streamCipher&&) noexcept = default;
streamCipher::~streamCipher() = default;

result<streamCipher> streamCipher::make(std::span<const unsigned char, aesKeyBytes> key, direction d) {
    auto s = std::make_unique<state>();
    s->context.reset(EVP_CIPHER_CTX_new());
    const int encrypt = d == direction::encrypt ? 1 : 0;
    if (!s->context ||
        EVP_CipherInit_ex(s->context.get(), EVP_aes_128_cfb8(), nullptr, key.data(), key.data(), encrypt) != 1)
        return libraryFailed();
    return streamCipher(std::move(s));
}

error_code streamCipher::apply(std::span<unsigned char> bytes) {
    // EVP takes an int length: a longer span goes in pieces. CFB8 writes exactly what it reads,
    // so the same bytes can be both input and output.
    while (!bytes.empty()) {
        const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        int written = 0;
        if (EVP_CipherUpdate(state_->context.get(), bytes.data(), &written, bytes.data(), piece) != 1 ||
            written != piece)
            return libraryFailed();
        bytes = bytes.subspan(static_cast<std::size_t>(piece));
    }
    return {};
}

}  // namespace quayline::platform
