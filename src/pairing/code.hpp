#pragma once
#include "base/prelude.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quayline {

// This run's pairing code: six decimal digits, drawn uniformly from the
// operating system's secure random source.
result<std::string> drawPairingCode();

// "%06d" of a value below one million.
std::string formatPairingCode(std::uint32_t value);

// Maps a uniform 32-bit draw to a uniform value below `bound`, or nothing
// when the draw falls in the uneven tail and must be drawn again.
std::optional<std::uint32_t> uniformBelow(std::uint32_t draw, std::uint32_t bound) noexcept;

}  // namespace quayline
