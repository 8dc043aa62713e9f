#pragma once
// The body of a pairing request: {"code":"123456"}.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quayline {

// A pairing request is a six-digit code in a tiny object; nothing beyond
// this prefix of the body is looked at.
inline constexpr std::size_t maxPairingBody = 128;

// The code a website submitted (empty when it sent none or null), or nothing
// when the body is not a readable pairing request. Only the first JSON value
// counts, and it must end within the first maxPairingBody bytes. Spellings of
// "code" that differ only in letter case name the same member.
std::optional<std::string> submittedCode(std::string_view body);

}  // namespace quayline
