// Frame headers read ahead of Beast, and frame boundaries followed through a
// stream cut into pieces of every size.
#include "websocket/frame_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quayline {
namespace {

using bytes = std::vector<unsigned char>;

std::span<const unsigned char> view(const bytes& b) { return {b.data(), b.size()}; }

TEST(frameHeader, readsEveryLengthFormAndFlag) {
    struct headerCase {
        std::string name;
        bytes header;
        std::optional<frameHeader> expected;
    };
    const auto header = [](bool fin, unsigned reserved, unsigned opcode, bool masked, bool shortest,
                           std::uint64_t payload, std::size_t size) {
        return std::optional<frameHeader>(frameHeader{fin, reserved, opcode, masked, shortest, payload, size});
    };
    const std::vector<headerCase> cases{
        {"nothing", {}, std::nullopt},
        {"one byte", {0x82}, std::nullopt},
        {"masked, key incomplete", {0x82, 0x85, 1, 2, 3}, std::nullopt},
        {"masked binary", {0x82, 0x85, 1, 2, 3, 4}, header(true, 0, 2, true, true, 5, 6)},
        {"empty, unmasked", {0x82, 0x00}, header(true, 0, 2, false, true, 0, 2)},
        {"not final text", {0x01, 0x80, 0, 0, 0, 0}, header(false, 0, 1, true, true, 0, 6)},
        {"reserved bits, ping", {0xF9, 0x00}, header(true, 7, 9, false, true, 0, 2)},
        {"16-bit length incomplete", {0x82, 0xFE, 0x00}, std::nullopt},
        {"16-bit length", {0x82, 0xFE, 0x00, 0x7E, 9, 9, 9, 9}, header(true, 0, 2, true, true, 126, 8)},
        {"16-bit length of 125", {0x82, 0x7E, 0x00, 0x7D}, header(true, 0, 2, false, false, 125, 4)},
        {"64-bit length", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 9, 9, 9, 9}, header(true, 0, 2, true, true, 65536, 14)},
        {"64-bit length of 65535",
         {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
         header(true, 0, 2, false, false, 65535, 10)},
        {"64-bit length, largest",
         {0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         header(true, 0, 2, false, true, UINT64_MAX, 10)},
    };
    for (const auto& c : cases) {
        const auto got = readFrameHeader(view(c.header));
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->fin, c.expected->fin) << c.name;
        EXPECT_EQ(got->reserved, c.expected->reserved) << c.name;
        EXPECT_EQ(got->opcode, c.expected->opcode) << c.name;
        EXPECT_EQ(got->masked, c.expected->masked) << c.name;
        EXPECT_EQ(got->shortestLength, c.expected->shortestLength) << c.name;
        EXPECT_EQ(got->payloadBytes, c.expected->payloadBytes) << c.name;
        EXPECT_EQ(got->headerBytes, c.expected->headerBytes) << c.name;
    }
}

// A masked frame whose payload is `payload` bytes, the length in the shortest form.
bytes frame(unsigned char first, std::size_t payload) {
    // Built byte by byte: GCC 12 sees an out-of-bounds copy in inserting initializer lists here.
    bytes f;
    f.push_back(first);
    const int lengthBytes = payload < 126 ? 0 : (payload <= 0xFFFF ? 2 : 8);
    f.push_back(static_cast<unsigned char>(0x80 | (lengthBytes == 0 ? payload : (lengthBytes == 2 ? 126 : 127))));
    for (int i = lengthBytes - 1; i >= 0; --i) f.push_back(static_cast<unsigned char>(payload >> (8 * i)));
    for (int key : {0x11, 0x22, 0x33, 0x44}) f.push_back(static_cast<unsigned char>(key));
    f.resize(f.size() + payload, 0xAB);  // payload bytes that look like headers must not confuse it
    return f;
}

TEST(frameBoundaries, handsOutNoPieceAcrossAFrameEndHoweverTheStreamIsCut) {
    bytes stream;
    std::vector<std::size_t> ends;
    for (const auto& [first, payload] : std::vector<std::pair<unsigned char, std::size_t>>{{0x82, 5},
                                                                                           {0x82, 0},
                                                                                           {0x89, 3},
                                                                                           {0x02, 200},
                                                                                           {0x80, 125},
                                                                                           {0x82, 126},
                                                                                           {0x82, 65536},
                                                                                           {0x8A, 0},
                                                                                           {0x81, 1}}) {
        const auto f = frame(first, payload);
        stream.insert(stream.end(), f.begin(), f.end());
        ends.push_back(stream.size());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{13},
                              std::size_t{1000}, stream.size()}) {
        frameBoundaries frames;
        std::vector<std::size_t> seen;
        std::size_t at = 0;
        while (at < stream.size()) {
            const auto next = view(stream).subspan(at, std::min(piece, stream.size() - at));
            const std::size_t n = frames.withinFrame(next);
            ASSERT_GE(n, 1u) << piece;
            frames.pass(next.first(n));
            at += n;
            if (frames.atFrameStart()) seen.push_back(at);
        }
        EXPECT_EQ(seen, ends) << "pieces of " << piece;
    }
}

// Control frames and the first frames of a fragmented message go by together with the frame
// that ends the message, and nothing after it.
TEST(frameBoundaries, handsOutUpToTheEndOfTheMessageUnderWay) {
    bytes stream;
    std::vector<std::size_t> messageEnds;
    for (const auto& [first, payload] :
         std::vector<std::pair<unsigned char, std::size_t>>{{0x89, 3},
                                                            {0x8A, 0},
                                                            {0x82, 5},  // ping, pong, binary
                                                            {0x02, 200},
                                                            {0x89, 1},
                                                            {0x80, 126},  // a fragmented message with a ping inside
                                                            {0x82, 0},
                                                            {0x81, 2}}) {
        const auto f = frame(first, payload);
        stream.insert(stream.end(), f.begin(), f.end());
        if (first & 0x80 && (first & 0x0F) < 8) messageEnds.push_back(stream.size());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{100}, stream.size()}) {
        frameBoundaries frames;
        std::vector<std::size_t> seen;
        std::size_t at = 0;
        while (at < stream.size()) {
            const auto next = view(stream).subspan(at, std::min(piece, stream.size() - at));
            const std::size_t n = frames.withinMessage(next);
            ASSERT_GE(n, 1u);
            frames.pass(next.first(n));
            at += n;
            if (frames.atMessageEnd()) seen.push_back(at);
        }
        EXPECT_EQ(seen, messageEnds) << "pieces of " << piece;
    }
}

// A length near 2^64 must not wrap around when added to the header's size.
TEST(frameBoundaries, aFrameLongerThanAnyStreamTakesAllThatFollows) {
    const bytes longest{0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 9, 9, 9};
    for (std::size_t piece : {std::size_t{1}, longest.size()}) {
        frameBoundaries frames;
        for (std::size_t at = 0; at < longest.size(); at += piece) {
            const auto next = view(longest).subspan(at, piece);
            EXPECT_EQ(frames.withinFrame(next), next.size()) << piece << " " << at;
            frames.pass(next);
        }
        EXPECT_FALSE(frames.atFrameStart());
        EXPECT_EQ(frames.payloadLeft(), UINT64_MAX - 3);
    }
}

}  // namespace
}  // namespace quayline
