#pragma once
// The cryptography of the game's login, from the system's library: OpenSSL's EVP on POSIX, CNG
// (BCrypt) on Windows.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace quayline::platform {

inline constexpr std::size_t aesKeyBytes = 16;
using sha1Digest = std::array<unsigned char, 20>;

// SHA-1 over the parts, one after another.
boost::system::result<sha1Digest> sha1(std::initializer_list<std::span<const unsigned char>> parts);

// `message` encrypted with RSA and PKCS#1 v1.5 padding under `publicKey`, a DER
// SubjectPublicKeyInfo; an error when the key is not such an RSA key or the message does not fit it.
boost::system::result<std::vector<unsigned char>> rsaEncrypt(std::span<const unsigned char> publicKey,
                                                             std::span<const unsigned char> message);

// One direction of a stream under AES-128 in CFB8 mode, the key as IV too: each call goes on
// where the last one ended.
class streamCipher {
public:
    enum class direction { encrypt, decrypt };
    static boost::system::result<streamCipher> make(std::span<const unsigned char, aesKeyBytes> key, direction d);

    streamCipher(streamCipher&&) noexcept;
    streamCipher& operator=(streamCipher&&) noexcept;
    ~streamCipher();

    // Encrypts or decrypts `bytes` where they are. Fails only when the library does.
    boost::system::error_code apply(std::span<unsigned char> bytes);

private:
    struct state;
    explicit streamCipher(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace quayline::platform
