#pragma once
// Small text conversions that several parts need.
#include <span>
#include <string>
#include <string_view>

namespace quayline {

// ASCII letters lowered, every other byte kept: a non-ASCII character never
// turns into an ASCII one.
char lowerAscii(char c) noexcept;
std::string lowerAscii(std::string_view text);

// Two hexadecimal digits per byte, most significant first.
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
void appendHex(std::string& out, unsigned char byte, std::string_view digits = lowerHexDigits);
std::string hexText(std::span<const unsigned char> bytes);

}  // namespace quayline
