#include "relay/handshake.hpp"

#include "relay/varint.hpp"

#include <algorithm>
#include <cstdint>

namespace quayline {
namespace {

// A length prefix of at most 5 bytes plus the longest packet accepted: no
// verdict ever needs a byte past this.
constexpr std::size_t maxExamined = 5 + 1030;

constexpr handshakeVerdict needMore{false, false};
constexpr handshakeVerdict refused{false, true};

}  // namespace

handshakeVerdict minecraftHandshake(std::span<const unsigned char> gathered) noexcept {
    const auto bytes = gathered.first(std::min(gathered.size(), maxExamined));

    const varint length = readVarint(bytes, 0, bytes.size());
    if (length.state == varintState::runsOut) return needMore;
    if (length.state == varintState::malformed || length.value - 6 > 1024) return refused;
    const std::size_t packetEnd = length.next + length.value;

    // Judged as soon as its bytes are here: a wrong id needs no more waiting.
    // A length of at least 6 keeps all 5 possible id bytes inside the packet.
    const varint id = readVarint(bytes, length.next, bytes.size());
    if (id.state == varintState::runsOut) return needMore;
    if (id.state == varintState::malformed || id.value != 0) return refused;

    if (bytes.size() < packetEnd) return needMore;

    // The whole packet is here; from now on running out means running past its end.
    const varint version = readVarint(bytes, id.next, packetEnd);
    if (version.state != varintState::complete || version.value > 2147483647u) return refused;

    const varint addressLength = readVarint(bytes, version.next, packetEnd);
    if (addressLength.state != varintState::complete || addressLength.value - 1 > 1019) return refused;

    const std::size_t port = addressLength.next + addressLength.value;
    if (port + 2 >= packetEnd) return refused;  // also an address running past the end
    if (bytes[port] == 0 && bytes[port + 1] == 0) return refused;

    const varint nextState = readVarint(bytes, port + 2, packetEnd);
    if (nextState.state != varintState::complete || nextState.next != packetEnd) return refused;
    if (nextState.value < 1 || nextState.value > 3) return refused;
    return {true, true, version.value, nextState.value, packetEnd};
}

}  // namespace quayline
