#include "pairing/base64url.hpp"

#include <array>
#include <cstdint>

namespace quayline {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int invalid = -1;
constexpr int skipped = -2;

constexpr std::array<int, 256> decodingTable() {
    std::array<int, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    table['\r'] = skipped;
    table['\n'] = skipped;
    return table;
}

constexpr std::array<int, 256> sextets = decodingTable();

}  // namespace

std::string encodeBase64Url(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t bits = 0;
    int pending = 0;  // bits in `bits` not yet written
    for (unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            out.push_back(alphabet[(bits >> pending) & 0x3F]);
        }
    }
    if (pending > 0) out.push_back(alphabet[(bits << (6 - pending)) & 0x3F]);
    return out;
}

std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int pending = 0;
    std::size_t characters = 0;
    for (unsigned char c : text) {
        int sextet = sextets[c];
        if (sextet == skipped) continue;
        if (sextet == invalid) return std::nullopt;
        ++characters;
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<unsigned char>(bits >> pending));
        }
    }
    // One character alone in its final group carries fewer than 8 bits: no byte.
    if (characters % 4 == 1) return std::nullopt;
    return out;
}

}  // namespace quayline
