#pragma once
// The pairing code a run shows on its console: how it is drawn, how long it
// lasts and how many guesses it allows.
#include "base/prelude.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quayline {

inline constexpr auto pairingCodeLifetime = std::chrono::minutes(5);
// Five guesses at a one-in-a-million code: pairing cannot be brute-forced.
inline constexpr std::int64_t maxCodeAttempts = 5;

// This run's pairing code: six decimal digits, drawn uniformly from the
// operating system's secure random source.
result<std::string> drawPairingCode();

// "%06d" of a value below one million.
std::string formatPairingCode(std::uint32_t value);

// Maps a uniform 32-bit draw to a uniform value below `bound`, or nothing
// when the draw falls in the uneven tail and must be drawn again.
std::optional<std::uint32_t> uniformBelow(std::uint32_t draw, std::uint32_t bound) noexcept;

}  // namespace quayline
