#pragma once
// Everything that differs between Windows and POSIX lives in src/platform/.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <span>

namespace quayline::platform {

// Full path of the running executable.
boost::system::result<std::filesystem::path> executablePath();

// Bytes from the operating system's secure random source.
boost::system::error_code randomBytes(std::span<unsigned char> out);

// A listener on `endpoint` that no other process can share.
boost::system::result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& executor,
                                                                  const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quayline::platform
