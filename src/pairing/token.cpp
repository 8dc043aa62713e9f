#include "pairing/token.hpp"

#include "pairing/base64url.hpp"
#include "platform/platform.hpp"

#include <array>

namespace quayline {

result<std::string> randomToken() {
    std::array<unsigned char, tokenBytes> bytes{};
    if (boost::system::error_code ec = platform::randomBytes(bytes)) return ec;
    return encodeBase64Url(bytes);
}

bool isToken(std::string_view text) {
    auto bytes = decodeBase64Url(text);
    return bytes && bytes->size() == tokenBytes;
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace quayline
