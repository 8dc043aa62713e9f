#pragma once
// How many TCP segments with data a socket has received: the number of
// writes its peer's bytes came in, where each write was sent at once and fits
// one segment (loopback, TCP_NODELAY).
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quayline::test {

// Nothing where the platform does not count them (Linux does).
std::optional<std::uint32_t> dataSegmentsIn(std::uint64_t nativeSocket);

}  // namespace quayline::test
