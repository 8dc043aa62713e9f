#include "base/address.hpp"

namespace quayline {

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) noexcept {
    namespace ip = boost::asio::ip;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace quayline
