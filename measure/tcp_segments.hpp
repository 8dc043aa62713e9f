#pragma once
// How many TCP segments with data a socket has received or sent. On loopback
// with TCP_NODELAY, segments received count the writes the peer's bytes came
// in, where each write was sent at once and fits one segment; segments sent
// fall below the writes made when the system joined writes that waited.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quayline::measure {

// Nothing where the platform does not count them (Linux does).
std::optional<std::uint32_t> dataSegmentsIn(std::uint64_t nativeSocket);
std::optional<std::uint32_t> dataSegmentsOut(std::uint64_t nativeSocket);

}  // namespace quayline::measure
