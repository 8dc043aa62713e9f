// Invariants of the relay query's host and port on arbitrary bytes:
// - the port is what an independent reading of "[+]?-?digits" within 64 bits
//   gives, and nothing else is a port;
// - the host is the text between the outermost brackets, ASCII letters
//   lowered and one final dot dropped; every other byte stays as it was.
#include "relay/query.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::optional<std::int64_t> portByHand(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    bool negative = false;
    if (!p.empty() && p.front() == '-') {
        negative = true;
        p.remove_prefix(1);
    }
    if (p.empty()) return std::nullopt;
    __int128 value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > __int128(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::string hostByHand(std::string_view h) {
    std::size_t first = 0, last = h.size();
    while (first < last && (h[first] == '[' || h[first] == ']')) ++first;
    while (last > first && (h[last - 1] == '[' || h[last - 1] == ']')) --last;
    std::string host;
    for (std::size_t i = first; i < last; ++i) {
        char c = h[i];
        host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    require(quayline::parsePort(text) == portByHand(text));
    const std::string host = quayline::normaliseHost(text);
    require(host == hostByHand(text));
    require(host.size() <= text.size());
    return 0;
}
