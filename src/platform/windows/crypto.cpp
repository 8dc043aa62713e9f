// The Windows side of crypto.hpp: CNG (BCrypt), and CryptoAPI to read the DER key.
#include "platform/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

namespace quayline::platform {

using boost::system::error_code;
using boost::system::result;

namespace {

error_code libraryFailed() { return std::make_error_code(std::errc::protocol_error); }

struct closeAlgorithm {
    void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct destroyKey {
    void operator()(BCRYPT_KEY_HANDLE h) const { BCryptDestroyKey(h); }
};
struct destroyHash {
    void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};
struct freeLocal {
    void operator()(void* p) const { LocalFree(p); }
};
using algorithm = std::unique_ptr<void, closeAlgorithm>;
using key = std::unique_ptr<void, destroyKey>;

algorithm openAlgorithm(LPCWSTR name) {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, name, nullptr, 0))) return nullptr;
    return algorithm(h);
}

}  // namespace

result<sha1Digest> sha1(std::initializer_list<std::span<const unsigned char>> parts) {
    const auto provider = openAlgorithm(BCRYPT_SHA1_ALGORITHM);
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!provider || !BCRYPT_SUCCESS(BCryptCreateHash(provider.get(), &h, nullptr, 0, nullptr, 0, 0)))
        return libraryFailed();
    const std::unique_ptr<void, destroyHash> hash(h);
    for (const auto part : parts) {
        if (part.size() > ULONG_MAX) return libraryFailed();
        if (!BCRYPT_SUCCESS(BCryptHashData(h, const_cast<PUCHAR>(part.data()), static_cast<ULONG>(part.size()), 0)))
            return libraryFailed();
    }
    sha1Digest digest;
    if (!BCRYPT_SUCCESS(BCryptFinishHash(h, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        return libraryFailed();
    return digest;
}

result<std::vector<unsigned char>> rsaEncrypt(std::span<const unsigned char> publicKey,
                                              std::span<const unsigned char> message) {
    const error_code notAKey = make_error_code(std::errc::invalid_argument);
    if (publicKey.size() > ULONG_MAX || message.size() > ULONG_MAX) return notAKey;
    CERT_PUBLIC_KEY_INFO* decoded = nullptr;
    DWORD decodedSize = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, publicKey.data(),
                             static_cast<DWORD>(publicKey.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                             &decodedSize))
        return notAKey;
    const std::unique_ptr<void, freeLocal> info(decoded);
    if (std::string_view(decoded->Algorithm.pszObjId) != szOID_RSA_RSA) return notAKey;
    // The decoder stops at the key's end: the key must be the whole of the bytes, which its
    // encoding, DER being canonical, gives back exactly.
    BYTE* encoded = nullptr;
    DWORD encodedSize = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, decoded, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                             &encoded, &encodedSize))
        return notAKey;
    const std::unique_ptr<void, freeLocal> reencoded(encoded);
    if (!std::equal(publicKey.begin(), publicKey.end(), encoded, encoded + encodedSize)) return notAKey;
    BCRYPT_KEY_HANDLE k = nullptr;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, decoded, 0, nullptr, &k)) return notAKey;
    const key imported(k);
    ULONG size = 0;
    auto* input = const_cast<PUCHAR>(message.data());
    const auto inputSize = static_cast<ULONG>(message.size());
    if (!BCRYPT_SUCCESS(BCryptEncrypt(k, input, inputSize, nullptr, nullptr, 0, nullptr, 0, &size, BCRYPT_PAD_PKCS1)))
        return notAKey;  // also a message that does not fit the key with its padding
    std::vector<unsigned char> encrypted(size);
    if (!BCRYPT_SUCCESS(
            BCryptEncrypt(k, input, inputSize, nullptr, nullptr, 0, encrypted.data(), size, &size, BCRYPT_PAD_PKCS1)))
        return notAKey;
    encrypted.resize(size);
    return encrypted;
}

struct streamCipher::state {
    algorithm provider;
    key handle;
    std::array<unsigned char, aesKeyBytes> iv;  // CNG carries the stream's state here from call to call
    bool encrypt = true;
};

streamCipher::streamCipher(std::unique_ptr<state> s) : state_(std::move(s)) {}
streamCipher::streamCipher(streamCipher&&) noexcept = default;
streamCipher& streamCipher::operator=(streamCipher&&) noexcept = default;
streamCipher::~streamCipher() = default;

result<streamCipher> streamCipher::make(std::span<const unsigned char, aesKeyBytes> secret, direction d) {
    auto s = std::make_unique<state>();
    s->encrypt = d == direction::encrypt;
    std::copy(secret.begin(), secret.end(), s->iv.begin());
    s->provider = openAlgorithm(BCRYPT_AES_ALGORITHM);
    if (!s->provider) return libraryFailed();
    auto* cfb = const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(BCRYPT_CHAIN_MODE_CFB));
    if (!BCRYPT_SUCCESS(
            BCryptSetProperty(s->provider.get(), BCRYPT_CHAINING_MODE, cfb, sizeof(BCRYPT_CHAIN_MODE_CFB), 0)))
        return libraryFailed();
    BCRYPT_KEY_HANDLE k = nullptr;
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(s->provider.get(), &k, nullptr, 0, const_cast<PUCHAR>(secret.data()),
                                                   static_cast<ULONG>(secret.size()), 0)))
        return libraryFailed();
    s->handle.reset(k);
    // CFB with one-byte feedback: CFB8.
    DWORD feedbackBytes = 1;
    if (!BCRYPT_SUCCESS(BCryptSetProperty(k, BCRYPT_MESSAGE_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&feedbackBytes),
                                          sizeof(feedbackBytes), 0)))
        return libraryFailed();
    return streamCipher(std::move(s));
}

error_code streamCipher::apply(std::span<unsigned char> bytes) {
    while (!bytes.empty()) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
        ULONG written = 0;
        auto* iv = state_->iv.data();
        const auto ivSize = static_cast<ULONG>(state_->iv.size());
        // In place: CNG allows the output to be the input.
        const NTSTATUS status = state_->encrypt ? BCryptEncrypt(state_->handle.get(), bytes.data(), piece, nullptr, iv,
                                                                ivSize, bytes.data(), piece, &written, 0)
                                                : BCryptDecrypt(state_->handle.get(), bytes.data(), piece, nullptr, iv,
                                                                ivSize, bytes.data(), piece, &written, 0);
        if (!BCRYPT_SUCCESS(status) || written != piece) return libraryFailed();
        bytes = bytes.subspan(piece);
    }
    return {};
}

}  // namespace quayline::platform
