#pragma once
// Tokens: what a paired website presents on every request.
#include "base/prelude.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quayline {

// 32 random bytes; their text form is 43 characters of unpadded base64url.
inline constexpr std::size_t tokenBytes = 32;

result<std::string> randomToken();

// Whether `text` is the text form of a token.
bool isToken(std::string_view text);

// Byte comparison whose time depends only on the length, so that a secret's
// first differing byte cannot be found by timing.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace quayline
