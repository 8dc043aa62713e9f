#include "gate/serve.hpp"

#include "gate/gate.hpp"

#include <boost/asio/co_spawn.hpp>

namespace quayline {
namespace {

asio::awaitable<boost::system::error_code> acceptAll(bridge& b, tcp::acceptor listener, eventLoops& loops,
                                                     http::serverLimits limits) {
    http::handler handle = [&b, &loops](http::exchange& ex) { return serveHTTP(b, loops.worker(), ex); };
    http::executorSource nextLoop = [&loops] { return loops.next(); };
    // Awaited into a name and returned from it: GCC 12 miscompiles `co_return co_await …`.
    auto ec = co_await http::acceptConnections(listener, std::move(handle), limits, std::move(nextLoop));
    co_return ec;
}

}  // namespace

void serve(bridge& b, tcp::acceptor listener, eventLoops& loops, servingEnded ended, http::serverLimits limits) {
    asio::co_spawn(loops.first(), acceptAll(b, std::move(listener), loops, limits), std::move(ended));
}

}  // namespace quayline
