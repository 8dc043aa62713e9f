#include "relay/handshake.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quayline {
namespace {

using bytes = std::vector<unsigned char>;

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes varint(std::uint32_t value) {
    bytes out;
    do {
        unsigned char group = value & 0x7F;
        value >>= 7;
        out.push_back(value ? group | 0x80 : group);
    } while (value);
    return out;
}

// Prefixes `body` with a length of body.size() + delta.
bytes framed(const bytes& body, int delta = 0) {
    return varint(static_cast<std::uint32_t>(static_cast<int>(body.size()) + delta)) + body;
}

bytes address(std::size_t n) { return bytes(n, 'a'); }

// id 0, then the fields as given.
bytes body(const bytes& version, const bytes& addressLength, const bytes& addr, const bytes& port,
           const bytes& nextState) {
    return bytes{0x00} + version + addressLength + addr + port + nextState;
}

const bytes smallest{0x07, 0x00, 0x00, 0x01, 0x61, 0x00, 0x01, 0x01};
const bytes loginStart{0x05, 0x00, 0x03, 'a', 'b', 'c'};

// A packet of the largest length, 1030, behind a 5-byte length prefix:
// 4-byte version 0, address of 1020 bytes, port 25565, next state 2.
bytes longest() {
    return bytes{0x86, 0x88, 0x80, 0x80, 0x00} +
           body({0x80, 0x80, 0x80, 0x00}, varint(1020), address(1020), {0x63, 0xDD}, {0x02});
}

constexpr handshakeVerdict more{false, false};
constexpr handshakeVerdict refused{false, true};
constexpr handshakeVerdict valid{true, true};

struct verdictCase {
    std::string name;
    bytes input;
    handshakeVerdict expected;
};

std::string show(handshakeVerdict v) {
    return v.valid ? (v.decided ? "valid" : "valid-undecided") : (v.decided ? "refused" : "more");
}

TEST(minecraftHandshake, judgesEveryCase) {
    const bytes port{0x63, 0xDD};
    const bytes full = longest();
    const std::vector<verdictCase> cases{
        {"empty", {}, more},
        {"legacy ping, 1 byte", {0xFE}, more},
        {"legacy ping, 2 bytes: length 254", {0xFE, 0x01}, more},
        {"legacy ping, 3 bytes", {0xFE, 0x01, 0xFA}, more},
        {"legacy ping, 4 bytes: id 122", {0xFE, 0x01, 0xFA, 0x00}, refused},
        {"smallest valid packet", smallest, valid},
        {"length 6 leaves no byte for the next state", {0x06, 0x00, 0x00, 0x01, 0x61, 0x00, 0x01}, refused},
        {"length 5", framed({0x00, 0x00, 0x00, 0x00, 0x01}), refused},
        {"length 1031", framed(bytes(1031, 0x00)), refused},
        {"followed by login start", smallest + loginStart, valid},
        {"length only", {0x07}, more},
        {"id 1 refused at its first byte", {0x07, 0x01}, refused},
        {"id 1 after a 2-byte length", {0x80, 0x01, 0x01}, refused},
        {"id 0 written as 0x80 0x00", framed(bytes{0x80} + body({0x00}, {0x01}, {'a'}, port, {0x01})), valid},
        {"id incomplete", {0x07, 0x80}, more},
        {"id malformed", {0x07, 0x80, 0x80, 0x80, 0x80, 0x10}, refused},
        {"version 2147483647", framed(body({0xFF, 0xFF, 0xFF, 0xFF, 0x07}, {0x01}, {'a'}, port, {0x01})), valid},
        {"version 2147483648", framed(body({0x80, 0x80, 0x80, 0x80, 0x08}, {0x01}, {'a'}, port, {0x01})), refused},
        {"version -1", framed(body({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {0x01}, {'a'}, port, {0x01})), refused},
        {"version malformed", framed(body({0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {0x01}, {'a'}, port, {0x01})), refused},
        {"address length 1020: packet length 1028",
         framed(body(varint(763), varint(1020), address(1020), port, {0x01})), valid},
        {"address length 1021", framed(body({0x00}, varint(1021), address(1021), port, {0x01})), refused},
        {"address length 0", framed(body({0x00}, {0x00}, {}, port, {0x01})), refused},
        {"address runs past the packet end", framed(body({0x00}, {0x20}, {'a'}, port, {0x01})), refused},
        {"port 0", framed(body({0x00}, {0x01}, {'a'}, {0x00, 0x00}, {0x01})), refused},
        {"port 1", framed(body({0x00}, {0x01}, {'a'}, {0x00, 0x01}, {0x01})), valid},
        {"port 256", framed(body({0x00}, {0x01}, {'a'}, {0x01, 0x00}, {0x01})), valid},
        {"next state 0", framed(body({0x00}, {0x01}, {'a'}, port, {0x00})), refused},
        {"next state 2", framed(body({0x00}, {0x01}, {'a'}, port, {0x02})), valid},
        {"next state 3", framed(body({0x00}, {0x01}, {'a'}, port, {0x03})), valid},
        {"next state 4", framed(body({0x00}, {0x01}, {'a'}, port, {0x04})), refused},
        {"next state 2 as 0x82 0x00", framed(body({0x00}, {0x01}, {'a'}, port, {0x82, 0x00})), valid},
        {"next state malformed", framed(body({0x00}, {0x01}, {'a'}, port, {0x81, 0x80, 0x80, 0x80, 0x10})), refused},
        {"declared length one more, nothing follows", framed(body({0x00}, {0x01}, {'a'}, port, {0x01}), 1), more},
        {"declared length one more, one byte follows",
         framed(body({0x00}, {0x01}, {'a'}, port, {0x01}), 1) + bytes{0x00}, refused},
        {"declared length one less", framed(body({0x00}, {0x01}, {'a'}, port, {0x01}), -1), refused},
        {"declared length one less, more bytes follow",
         framed(body({0x00}, {0x01}, {'a'}, port, {0x01}), -1) + loginStart, refused},
        {"four length bytes with bit 7 set", {0x80, 0x80, 0x80, 0x80}, more},
        {"5th length byte 0x10", {0x80, 0x80, 0x80, 0x80, 0x10}, refused},
        {"5th length byte 0x0F: far above 1030", {0x80, 0x80, 0x80, 0x80, 0x0F}, refused},
        {"length 7 in 5 bytes", bytes{0x87, 0x80, 0x80, 0x80, 0x00} + bytes(smallest.begin() + 1, smallest.end()),
         valid},
        {"1034 bytes may need more", bytes(full.begin(), full.end() - 1), more},
        {"1035 bytes decide", full, valid},
        {"1035 bytes of continuation flags", bytes(1035, 0x80), refused},
        {"a valid packet at the head of a long input", full + bytes(100000, 0xFF), valid},
    };
    for (const auto& c : cases) {
        const auto got = minecraftHandshake(c.input);
        EXPECT_EQ(show(got), show(c.expected)) << c.name;
    }
}

// What an account relay goes on with: the version, the next state and where the packet ends.
TEST(minecraftHandshake, tellsTheLoginWhatFollows) {
    const bytes packet = framed(body(varint(766), {0x01}, {'a'}, {0x63, 0xDD}, {0x02}));
    const auto got = minecraftHandshake(packet + loginStart);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.protocol, 766u);
    EXPECT_EQ(got.nextState, 2u);
    EXPECT_EQ(got.bytes, packet.size());
}

// Each message of a handshake sent one byte at a time needs more bytes until
// the last one completes it.
TEST(minecraftHandshake, splitOneByteAtATime) {
    for (const auto& packet : {smallest, longest()}) {
        for (std::size_t n = 0; n < packet.size(); ++n) {
            const auto got = minecraftHandshake(std::span(packet).first(n));
            ASSERT_EQ(show(got), show(more)) << n << " of " << packet.size();
        }
        EXPECT_EQ(show(minecraftHandshake(packet)), show(valid));
    }
}

}  // namespace
}  // namespace quayline
