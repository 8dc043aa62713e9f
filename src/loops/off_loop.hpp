#pragma once
// Blocking work awaited from a coroutine on an event loop: the work runs on a
// worker thread (eventLoops::worker()), and the coroutine goes on, on its own
// loop, with what the work returned. The loop serves its other connections
// meanwhile.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace quayline {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(boost::asio::any_io_executor worker, Work work) {
    using value = std::invoke_result_t<Work&>;
    // No init-captures in a coroutine lambda handed to co_spawn, and the result named before it
    // is returned: GCC 12 miscompiles both other forms (a bad free; a crash in co_return co_await).
    auto run = [&work]() -> boost::asio::awaitable<value> { co_return work(); };
    value done = co_await boost::asio::co_spawn(worker, run, boost::asio::use_awaitable);
    co_return done;
}

}  // namespace quayline
