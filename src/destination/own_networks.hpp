#pragma once
// The player's own computer and home network as the machine's tables say now,
// kept in memory and read again only when the system reports a change.
#include "destination/policy.hpp"
#include "platform/interfaces.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>

namespace quayline {

// Safe to use from every event loop at once.
class ownNetworks {
public:
    ownNetworks() = default;
    ownNetworks(const ownNetworks&) = delete;
    ownNetworks& operator=(const ownNetworks&) = delete;

    // The table as of every change the system has reported before this call.
    // The system reports a change before the call that made it returns on
    // Linux, and in a callback shortly after on Windows; a report not yet
    // taken is taken here, and the tables are read again before the answer.
    // Null when they cannot be read: the caller then refuses every address.
    // Costs one lock and, on Linux, one non-blocking read of the reports,
    // whatever the size of the tables.
    std::shared_ptr<const ownNetworkTable> current();

    // Reads the tables again on `executor`'s loop as soon as the system
    // reports a change, so that a check seldom has to. Adds no wakeup while
    // nothing changes. This object must outlive the loop.
    void watchOn(boost::asio::any_io_executor executor);

private:
    std::mutex mu_;                   // guards everything below
    platform::tableChanges changes_;  // subscribed before the first read
    std::shared_ptr<const ownNetworkTable> table_;
    bool stale_ = true;  // not read yet, or the last read failed
};

// The process's one instance, never destroyed: event loops may still be
// judging addresses while the process exits.
ownNetworks& machineNetworks();

}  // namespace quayline
