#pragma once
// WebSocket frame headers as the page's bytes carry them (RFC 6455, section 5.2), read ahead of
// Beast, which does the real reading: the page stream uses them to hand Beast no byte past the
// message it is reading, and to see whether a whole further message is already here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quayline {

struct frameHeader {
    bool fin = false;
    unsigned reserved = 0;  // the three RSV bits
    unsigned opcode = 0;
    bool masked = false;
    bool shortestLength = false;  // the length in the shortest of its three forms, as the standard demands
    std::uint64_t payloadBytes = 0;
    std::size_t headerBytes = 0;

    // Saturates: a page may announce a length near 2^64.
    std::uint64_t frameBytes() const {
        return payloadBytes > UINT64_MAX - headerBytes ? UINT64_MAX : headerBytes + payloadBytes;
    }
};

inline constexpr unsigned binaryOpcode = 2;

// The header at the start of `bytes`, or nothing while its bytes are not all there.
std::optional<frameHeader> readFrameHeader(std::span<const unsigned char> bytes) noexcept;

// Where the frames of a byte stream end, followed as the stream passes by in pieces of any size.
class frameBoundaries {
public:
    // How many of `next`, the stream's next bytes, still belong to the frame under way (all of
    // them while its header is incomplete, since its end is not known yet).
    std::size_t withinFrame(std::span<const unsigned char> next) const noexcept;
    // How many of `next` come before the end of the first frame that ends a message (a final data
    // frame), that frame included: control frames and the frames of a message under way may go
    // by together with it.
    std::size_t withinMessage(std::span<const unsigned char> next) const noexcept;
    // Bytes of the stream have gone by.
    void pass(std::span<const unsigned char> passed) noexcept;
    // Payload bytes of the frame under way that have not gone by (0 while in a header).
    std::uint64_t payloadLeft() const noexcept { return payloadLeft_; }
    bool atFrameStart() const noexcept { return headerHave_ == 0 && payloadLeft_ == 0; }
    // At the end of a frame that ends a message.
    bool atMessageEnd() const noexcept { return atFrameStart() && endsMessage_; }

private:
    void begin(const frameHeader& h) noexcept;

    static constexpr std::size_t longestHeader = 14;
    unsigned char header_[longestHeader] = {};
    std::size_t headerHave_ = 0;
    std::uint64_t payloadLeft_ = 0;
    bool endsMessage_ = false;  // the frame under way, or the last one, is a final data frame
};

}  // namespace quayline
