#pragma once
// Serving: the one way the program, its tests and its benchmarks run a bridge.
#include "gate/bridge.hpp"
#include "http/server.hpp"
#include "loops/event_loops.hpp"

#include <exception>
#include <functional>

namespace quayline {

// Called once, on the first loop, when accepting has ended for good: with the
// listener's error, or with the exception that ended it.
using servingEnded = std::function<void(std::exception_ptr, boost::system::error_code)>;

// Serves `b` on `listener` over `loops`: accepts on the first loop, and each
// connection stays on the next loop in turn. Returns at once; the serving
// happens while `loops` run. `b` must outlive the loops.
void serve(bridge& b, tcp::acceptor listener, eventLoops& loops, servingEnded ended, http::serverLimits limits = {});

}  // namespace quayline
