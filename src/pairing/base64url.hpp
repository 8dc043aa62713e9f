#pragma once
// Unpadded base64url (RFC 4648, section 5), the text form of tokens.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quayline {

std::string encodeBase64Url(std::span<const unsigned char> bytes);

// Refuses "=" and any character outside the alphabet; skips CR and LF, which
// editors may leave in a hand-edited file. The unused low bits of the last
// character need not be zero.
std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text);

}  // namespace quayline
