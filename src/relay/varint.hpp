#pragma once
// The game protocol's VarInt, read in place from the bytes of a relay.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quayline {

enum class varintState { complete, runsOut, malformed };

struct varint {
    varintState state;
    std::uint32_t value = 0;
    std::size_t next = 0;  // offset of the byte after it, when complete
};

// Reads a VarInt at `offset` without touching `limit` or anything past it.
// Non-minimal encodings are fine; a 5th byte above 0x0F is not (it would
// overflow 32 bits or ask for a 6th byte).
constexpr varint readVarint(std::span<const unsigned char> bytes, std::size_t offset, std::size_t limit) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        if (offset + i >= limit) return {varintState::runsOut};
        const unsigned char byte = bytes[offset + i];
        if (i == 4 && byte > 0x0F) return {varintState::malformed};
        value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return {varintState::complete, value, offset + i + 1};
    }
    return {varintState::malformed};  // unreachable: a 5th byte <= 0x0F ends the VarInt
}

}  // namespace quayline
