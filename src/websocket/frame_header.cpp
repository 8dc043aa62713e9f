#include "websocket/frame_header.hpp"

#include <algorithm>

namespace quayline {

std::optional<frameHeader> readFrameHeader(std::span<const unsigned char> bytes) noexcept {
    if (bytes.size() < 2) return std::nullopt;
    frameHeader h;
    h.fin = (bytes[0] & 0x80) != 0;
    h.reserved = (bytes[0] >> 4) & 0x7;
    h.opcode = bytes[0] & 0x0F;
    h.masked = (bytes[1] & 0x80) != 0;
    const unsigned shortLength = bytes[1] & 0x7F;
    const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    h.headerBytes = 2 + lengthBytes + (h.masked ? 4 : 0);
    if (bytes.size() < h.headerBytes) return std::nullopt;
    if (lengthBytes == 0) {
        h.payloadBytes = shortLength;
        h.shortestLength = true;
    } else {
        for (std::size_t i = 0; i < lengthBytes; ++i) h.payloadBytes = h.payloadBytes << 8 | bytes[2 + i];
        h.shortestLength = lengthBytes == 2 ? h.payloadBytes > 125 : h.payloadBytes > 0xFFFF;
    }
    return h;
}

std::size_t frameBoundaries::withinFrame(std::span<const unsigned char> next) const noexcept {
    if (payloadLeft_ > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(next.size(), payloadLeft_));
    // In a header: join what has gone by of it with what comes next.
    unsigned char joined[longestHeader];
    const std::size_t added = std::min(next.size(), longestHeader - headerHave_);
    std::copy_n(header_, headerHave_, joined);
    std::copy_n(next.data(), added, joined + headerHave_);
    const auto h = readFrameHeader({joined, headerHave_ + added});
    if (!h) return next.size();
    const std::uint64_t rest = h->frameBytes() - headerHave_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(next.size(), rest));
}

std::size_t frameBoundaries::withinMessage(std::span<const unsigned char> next) const noexcept {
    frameBoundaries ahead = *this;
    std::size_t taken = 0;
    while (taken < next.size()) {
        const auto rest = next.subspan(taken);
        const std::size_t n = ahead.withinFrame(rest);
        ahead.pass(rest.first(n));
        taken += n;
        if (ahead.atMessageEnd()) break;
    }
    return taken;
}

void frameBoundaries::begin(const frameHeader& h) noexcept {
    headerHave_ = 0;
    payloadLeft_ = h.payloadBytes;
    endsMessage_ = h.fin && h.opcode < 8;  // 8 and above are control frames
}

void frameBoundaries::pass(std::span<const unsigned char> passed) noexcept {
    while (!passed.empty()) {
        if (payloadLeft_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(passed.size(), payloadLeft_));
            payloadLeft_ -= n;
            passed = passed.subspan(n);
            continue;
        }
        if (headerHave_ == 0) {
            if (const auto h = readFrameHeader(passed)) {  // a whole header at once, the usual case
                passed = passed.subspan(h->headerBytes);
                begin(*h);
                continue;
            }
        }
        header_[headerHave_++] = passed.front();
        passed = passed.subspan(1);
        if (const auto h = readFrameHeader({header_, headerHave_})) begin(*h);
    }
}

}  // namespace quayline
