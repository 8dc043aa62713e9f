#pragma once
// The first packet a page sends through a relay, judged before any byte of it
// reaches the game server.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quayline {

struct handshakeVerdict {
    bool valid = false;
    bool decided = false;
    // Of a valid packet: what the login that follows it needs to know.
    std::uint32_t protocol = 0;
    std::uint32_t nextState = 0;
    std::size_t bytes = 0;  // the packet's, its length prefix included
};

// Judges whether the bytes a page sent first begin with one well-formed game
// handshake packet. Looks at no more than 1035 bytes; allocates nothing.
handshakeVerdict minecraftHandshake(std::span<const unsigned char> gathered) noexcept;

}  // namespace quayline
