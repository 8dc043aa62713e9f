// Invariants of the account relay's login reading on arbitrary bytes:
// - the game's stream, read in any pieces (the relay showing again what it has not passed on),
//   comes to the same decision, after the same bytes passed, as read whole;
// - nothing is held undecided beyond one bounded packet head;
// - the page's Login Start is decided at one length, needs more before it, and is not changed by
//   what follows it.
// The first byte picks the protocol version, the second how the stream is cut.
#include "relay/login.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace quayline::login;

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr std::array<std::uint32_t, 9> protocols{47, 340, 758, 759, 760, 761, 764, 766, 775};
// The most a step may leave undecided: a packet to read, behind its length and data length.
constexpr std::size_t maxHeld = maxInspectedPacketBytes + 3 + 5;

struct decision {
    follower::outcome what;
    std::size_t passed;
    std::size_t lastBytes;
    bool operator==(const decision&) const = default;
};

// Reads `stream` in pieces of the sizes `cut` gives, as the relay does.
decision follow(std::uint32_t protocol, std::span<const unsigned char> stream, unsigned cut) {
    follower f(protocol);
    std::vector<unsigned char> held;
    std::size_t passed = 0, at = 0;
    unsigned seed = cut | 1;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = cut == 0 ? stream.size() : 1 + (seed >> 16) % 300;
        const std::size_t n = std::min(piece, stream.size() - at);
        held.insert(held.end(), stream.begin() + at, stream.begin() + at + n);
        at += n;
        for (;;) {
            const auto step = f.next(held);
            if (step.what == follower::outcome::pass) {
                require(step.bytes > 0 && step.bytes <= held.size());
                held.erase(held.begin(), held.begin() + step.bytes);
                passed += step.bytes;
                continue;
            }
            if (step.what != follower::outcome::needMore) {
                require(step.bytes <= held.size());
                return {step.what, passed, step.bytes};
            }
            require(held.size() <= maxHeld);
            break;
        }
    }
    return {follower::outcome::needMore, passed, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t protocol = protocols[data[0] % protocols.size()];
    const std::span<const unsigned char> in(data + 2, size - 2);

    const decision whole = follow(protocol, in, 0);
    require(follow(protocol, in, data[1] + 1u) == whole);

    const loginStart start = readLoginStart(in, protocol);
    if (start.state == parsed::complete) {
        require(start.bytes <= in.size() && start.bytes <= maxLoginStartBytes + 3);
        require(!start.name.empty() && start.name.size() <= maxNameBytes);
        for (std::size_t n = 0; n < start.bytes; ++n)
            require(readLoginStart(in.first(n), protocol).state == parsed::needMore);
        const loginStart alone = readLoginStart(in.first(start.bytes), protocol);
        require(alone.state == parsed::complete && alone.name == start.name && alone.id == start.id);
    }
    return 0;
}
