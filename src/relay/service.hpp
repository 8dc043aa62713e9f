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

// The player's Minecraft account as a relay uses it for one website.
struct accountLogin {
    std::string name;
    std::string id;  // 32 lower-case hex digits, no dashes
    std::string accessToken;
};
// The account for a website, with a fresh access token, or why not: online
// play unavailable in this build, signed out, or not allowed for the website.
using accountOperation = std::function<asio::awaitable<result<accountLogin>>(std::string origin)>;
// The session service's join call for a game server's hash.
using joinOperation = std::function<asio::awaitable<boost::system::error_code>(accountLogin, std::string serverHash)>;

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
    accountOperation account;
    joinOperation join;
    relayLimits limits;
};

}  // namespace quayline
