#pragma once
// The words every part of the program shares. Includes no header of the
// project, so that any file may include it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>

namespace quayline {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using deadline = steadyClock::time_point;
template <class T>
using result = boost::system::result<T>;

// The completion token of every awaited operation: errors come back as values
// in a tuple, never as exceptions.
inline constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace quayline
