// Invariants of the first-packet inspection on arbitrary bytes:
// - it never answers valid without deciding;
// - from 1035 bytes on it always decides;
// - once a prefix is decided, appending bytes never changes the verdict;
// - bytes at or past the packet end never change it.
#include "relay/handshake.hpp"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

using quayline::handshakeVerdict;
using quayline::minecraftHandshake;

bool same(handshakeVerdict a, handshakeVerdict b) { return a.valid == b.valid && a.decided == b.decided; }

void require(bool ok) {
    if (!ok) std::abort();
}

// Where the packet declared by the length prefix ends, if the prefix is a
// complete VarInt: an independent reading, so that the inspection's own
// reader is not its own judge.
std::optional<std::size_t> packetEnd(std::span<const unsigned char> in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 5 && i < in.size(); ++i) {
        value |= std::uint64_t(in[i] & 0x7F) << (7 * i);
        if (!(in[i] & 0x80)) return i + 1 + value;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> in(data, size);
    const handshakeVerdict whole = minecraftHandshake(in);

    require(!(whole.valid && !whole.decided));
    if (size >= 1035) require(whole.decided);

    // A prefix, once decided, already has the verdict of the whole input.
    for (std::size_t n = 0; n <= size; ++n) {
        const handshakeVerdict prefix = minecraftHandshake(in.first(n));
        require(!(prefix.valid && !prefix.decided));
        if (prefix.decided) require(same(prefix, whole));
    }

    // Nothing past the first 1035 bytes is read: touching them is an ASan report.
    if (size > 1035) {
        std::vector<unsigned char> fenced(data, data + size);
        ASAN_POISON_MEMORY_REGION(fenced.data() + 1035, size - 1035);
        const handshakeVerdict bounded = minecraftHandshake(fenced);
        ASAN_UNPOISON_MEMORY_REGION(fenced.data() + 1035, size - 1035);
        require(same(bounded, whole));
    }

    // Replacing everything past the packet end must not change the verdict.
    if (const auto end = packetEnd(in); end && *end <= size) {
        std::vector<unsigned char> altered(data, data + size);
        for (std::size_t i = *end; i < size; ++i) altered[i] = static_cast<unsigned char>(~altered[i]);
        require(same(minecraftHandshake(altered), whole));
        require(same(minecraftHandshake(in.first(*end)), whole));
    }
    return 0;
}
