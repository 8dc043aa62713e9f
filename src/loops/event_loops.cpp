#include "loops/event_loops.hpp"

#include <algorithm>
#include <thread>

namespace quayline {

eventLoops::eventLoops(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));  // one thread each: no locking needed
        keepRunning_.push_back(boost::asio::make_work_guard(*loops_.back()));
    }
}

boost::asio::any_io_executor eventLoops::next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void eventLoops::run() {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    loops_.front()->run();
}

void eventLoops::stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace quayline
