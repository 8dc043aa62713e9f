#pragma once
// One event loop per thread. A connection stays on the loop it was accepted
// onto, so each step of a relay follows the last on the same thread: no other
// thread has to be woken to carry an operation on, which on a shared loop costs
// a relay about half its throughput and a good part of its round-trip time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace quayline {

class eventLoops {
public:
    explicit eventLoops(unsigned count);
    eventLoops(const eventLoops&) = delete;
    eventLoops& operator=(const eventLoops&) = delete;

    boost::asio::io_context& first() { return *loops_.front(); }
    // The loops in turn, one per call.
    boost::asio::any_io_executor next();
    // Runs every loop on a thread of its own, the first on the calling thread,
    // until stop(); returns once every loop has returned.
    void run();
    // Makes run() return, from any thread. Work still pending stays with the
    // loops and is destroyed with them.
    void stop();
    // A thread apart from the loops for blocking calls (a save that waits for
    // the disk; see off_loop.hpp), so that no connection on a loop waits for
    // one. Such calls are rare: one thread, and each waits its turn.
    boost::asio::any_io_executor worker() { return worker_.get_executor(); }

private:
    using workGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<workGuard> keepRunning_;
    std::atomic<std::size_t> next_{0};
    // Last: it is stopped and joined before the loops go, since what it runs
    // ends on them.
    boost::asio::thread_pool worker_{1};
};

}  // namespace quayline
