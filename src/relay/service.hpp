#pragma once
// What the destination check and every relay share across requests.
#include "base/prelude.hpp"
#include "destination/destination.hpp"
#include "relay/slots.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quayline {

// How a destination is resolved and dialed. Start-up always installs the real
// resolver and dialer; tests put in their own.
using resolveOperation =
    std::function<asio::awaitable<result<destination>>(deadline, std::string host, std::int64_t port)>;
using dialOperation = std::function<asio::awaitable<result<tcp::socket>>(deadline, destination)>;

// The relay's time limits; tests may shorten them, start-up never does.
struct relayLimits {
    steadyClock::duration resolveAndDial = std::chrono::seconds(10);
    steadyClock::duration firstPacket = std::chrono::seconds(10);
    steadyClock::duration write = std::chrono::seconds(30);
};

// Relays open at once; one more is refused rather than queued.
inline constexpr int maxRelays = 32;

struct relayService {
    connectionSlots slots{maxRelays};
    resolveOperation resolve;
    dialOperation dial;
    relayLimits limits;
};

}  // namespace quayline
