// Kept apart from Asio's headers: Linux's own tcp_info, which has the segment
// counts, clashes with the C library's.
#include "support/tcp_segments.hpp"

#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quayline::test {

std::optional<std::uint32_t> dataSegmentsIn([[maybe_unused]] std::uint64_t nativeSocket) {
#ifdef __linux__
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(static_cast<int>(nativeSocket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
        return std::nullopt;
    return info.tcpi_data_segs_in;
#else
    return std::nullopt;
#endif
}

}  // namespace quayline::test
