#include "pairing/code.hpp"

#include "platform/platform.hpp"

#include <array>
#include <cstdio>
#include <cstring>

namespace quayline {

constexpr std::uint32_t codeBound = 1'000'000;

std::optional<std::uint32_t> uniformBelow(std::uint32_t draw, std::uint32_t bound) noexcept {
    // Draws at or above the largest multiple of `bound` would favour small values.
    std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
    if (draw > limit) return std::nullopt;
    return draw % bound;
}

std::string formatPairingCode(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value));
    return text;
}

result<std::string> drawPairingCode() {
    for (;;) {
        std::array<unsigned char, 4> bytes;
        if (auto ec = platform::randomBytes(bytes)) return ec;
        std::uint32_t draw;
        std::memcpy(&draw, bytes.data(), sizeof draw);
        if (auto value = uniformBelow(draw, codeBound)) return formatPairingCode(*value);
    }
}

}  // namespace quayline
