#include "platform/native.hpp"
#include "platform/platform.hpp"

#include <boost/asio/socket_base.hpp>

namespace quayline::platform {

boost::system::result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& executor,
                                                                   const boost::asio::ip::tcp::endpoint& endpoint) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) keepPortOurs(acceptor, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    return acceptor;
}

}  // namespace quayline::platform
