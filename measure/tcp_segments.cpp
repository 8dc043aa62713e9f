// Kept apart from Asio's headers: Linux's own tcp_info, which has the segment
// counts, clashes with the C library's.
#include "tcp_segments.hpp"

#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quayline::measure {

namespace {

#ifdef __linux__
std::optional<tcp_info> tcpInfo(std::uint64_t nativeSocket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // Both counts are at the end of what older systems fill in.
    if (getsockopt(static_cast<int>(nativeSocket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out)
        return std::nullopt;
    return info;
}
#endif

}  // namespace

std::optional<std::uint32_t> dataSegmentsIn([[maybe_unused]] std::uint64_t nativeSocket) {
#ifdef __linux__
    if (const auto info = tcpInfo(nativeSocket)) return info->tcpi_data_segs_in;
#endif
    return std::nullopt;
}

std::optional<std::uint32_t> dataSegmentsOut([[maybe_unused]] std::uint64_t nativeSocket) {
#ifdef __linux__
    if (const auto info = tcpInfo(nativeSocket)) return info->tcpi_data_segs_out;
#endif
    return std::nullopt;
}

}  // namespace quayline::measure
