#pragma once
// A minimal DNS server of the tests' own, for answers that a real server will
// not give: SRV targets in upper case or with odd labels. It answers UDP
// queries on a loopback port from a fixed list of records, on a thread of its
// own, and keeps every question it was asked.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quayline::test {

namespace dnsType {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
}  // namespace dnsType

struct dnsRecord {
    std::string name;  // owner name, matched without regard to case
    std::uint16_t type = 0;
    std::vector<std::uint8_t> data;  // RDATA as it goes on the wire
};

std::vector<std::uint8_t> aRecordData(std::string_view ipv4);
std::vector<std::uint8_t> aaaaRecordData(std::string_view ipv6);
// The target is written label by label as given, without compression:
// labels may hold any bytes, including dots; no labels is the root name ".".
std::vector<std::uint8_t> srvRecordData(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                        const std::vector<std::string>& targetLabels);
// A recursive query for `name` (dot-separated) and `type`.
std::vector<std::uint8_t> dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

class dnsResponder {
public:
    // Names that no record owns get NXDOMAIN; known names without a record
    // of the asked type get an empty answer.
    explicit dnsResponder(std::vector<dnsRecord> records);
    ~dnsResponder();
    dnsResponder(const dnsResponder&) = delete;
    dnsResponder& operator=(const dnsResponder&) = delete;

    boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    // (lower-cased name, type) of every question received so far.
    std::vector<std::pair<std::string, std::uint16_t>> questions() const;

private:
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query, std::size_t length);

    std::vector<dnsRecord> records_;
    boost::asio::io_context ioc_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint endpoint_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::uint16_t>> questions_;
    std::thread thread_;
};

}  // namespace quayline::test
