// Invariants of the frame headers read ahead of Beast, on arbitrary bytes cut
// into arbitrary pieces:
// - frame boundaries followed piece by piece are exactly the frame ends of an
//   independent reading of the whole stream, and no piece handed out crosses one;
// - the header read at each frame start agrees with that reading, field by field;
// - pieces handed out up to the end of a message end exactly at the final data frames.
#include "websocket/frame_header.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

struct oracleFrame {
    std::size_t start = 0;
    std::size_t headerBytes = 0;
    unsigned __int128 end = 0;  // may lie far past the stream
    std::uint64_t payload = 0;
    bool shortest = false;
};

// The frames of the whole stream, read byte by byte from the standard's layout: two bytes, then
// 0, 2 or 8 length bytes by the 7-bit length's value 0-125, 126 or 127, then 4 key bytes if the
// mask bit is set. The last frame may be incomplete; a header cut short ends the list.
std::vector<oracleFrame> framesByHand(std::span<const unsigned char> s) {
    std::vector<oracleFrame> frames;
    std::size_t at = 0;
    while (at + 2 <= s.size()) {
        oracleFrame f{.start = at};
        const unsigned seven = s[at + 1] % 128;
        const std::size_t lengthBytes = seven == 126 ? 2 : (seven == 127 ? 8 : 0);
        f.headerBytes = 2 + lengthBytes + (s[at + 1] >= 128 ? 4 : 0);
        if (at + f.headerBytes > s.size()) break;
        if (lengthBytes == 0) f.payload = seven;
        for (std::size_t i = 0; i < lengthBytes; ++i) f.payload = f.payload * 256 + s[at + 2 + i];
        f.shortest = lengthBytes == 0 || (lengthBytes == 2 ? f.payload >= 126 : f.payload >= 65536);
        f.end = static_cast<unsigned __int128>(at) + f.headerBytes + f.payload;
        frames.push_back(f);
        if (f.end > s.size()) break;
        at = static_cast<std::size_t>(f.end);
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::span<const unsigned char> stream(data + 1, size - 1);
    const auto frames = framesByHand(stream);

    for (const auto& f : frames) {
        const auto h = quayline::readFrameHeader(stream.subspan(f.start));
        require(h.has_value());
        require(h->headerBytes == f.headerBytes && h->payloadBytes == f.payload && h->shortestLength == f.shortest);
        const unsigned char first = stream[f.start];
        require(h->fin == (first >= 128) && h->reserved == (first / 16) % 8 && h->opcode == first % 16);
        require(h->masked == (stream[f.start + 1] >= 128));
    }
    // A header cut short by the stream's end reads as incomplete.
    const std::size_t tail = frames.empty() ? 0 : static_cast<std::size_t>(frames.back().end);
    if (frames.empty() || frames.back().end <= stream.size())
        require(!quayline::readFrameHeader(stream.subspan(tail)).has_value());

    std::vector<std::size_t> ends;
    for (const auto& f : frames)
        if (f.end <= stream.size()) ends.push_back(static_cast<std::size_t>(f.end));

    quayline::frameBoundaries boundaries;
    std::vector<std::size_t> seen;
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto next = stream.subspan(at, std::min(piece, stream.size() - at));
        const std::size_t n = boundaries.withinFrame(next);
        require(n >= 1 && n <= next.size());
        boundaries.pass(next.first(n));
        at += n;
        if (boundaries.atFrameStart()) seen.push_back(at);
    }
    require(seen == ends);

    // Pieces handed out up to the end of a message: they end exactly at the final data frames.
    std::vector<std::size_t> messageEnds;
    for (const auto& f : frames)
        if (f.end <= stream.size() && stream[f.start] >= 128 && stream[f.start] % 16 < 8)
            messageEnds.push_back(static_cast<std::size_t>(f.end));
    quayline::frameBoundaries messages;
    seen.clear();
    at = 0;
    while (at < stream.size()) {
        const auto next = stream.subspan(at, std::min(piece, stream.size() - at));
        const std::size_t n = messages.withinMessage(next);
        require(n >= 1 && n <= next.size());
        messages.pass(next.first(n));
        at += n;
        if (messages.atMessageEnd()) seen.push_back(at);
    }
    require(seen == messageEnds);
    return 0;
}
