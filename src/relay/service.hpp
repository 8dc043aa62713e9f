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

// The player's account as a relay that logs in with it needs it.
struct accountLogin {
    std::string name;
    std::string id;  // 32 lower-case hex digits, no dashes
    std::string accessToken;
};

// The account for a website, or why there is none for it: online_play_unavailable (not in this
// build), account_signed_out, account_not_allowed (not for that website).
using accountOperation = std::function<asio::awaitable<result<accountLogin>>(std::string origin)>;
// The session service's join call: the account joins the server with this hash. Its errors are
// the session_* codes.
using joinOperation = std::function<asio::awaitable<boost::system::error_code>(accountLogin, std::string serverHash)>;

// The relay's time limits; tests may shorten them, start-up never does.
struct relayLimits {
    steadyClock::duration resolveAndDial = std::chrono::seconds(10);
    steadyClock::duration firstPacket = std::chrono::seconds(10);
    steadyClock::duration write = std::chrono::seconds(30);
    // The session service's answer to a join; the game server waits 30 seconds for the whole login.
    steadyClock::duration join = std::chrono::seconds(15);
};

// Relays open at once; one more is refused rather than queued.
inline constexpr int maxRelays = 32;

struct relayService {
    connectionSlots slots{maxRelays};
    resolveOperation resolve;
    dialOperation dial;
    // Start-up installs these once the account is built in; without them an account relay is
    // refused as online_play_unavailable.
    accountOperation account;
    joinOperation join;
    relayLimits limits;
};

}  // namespace quayline
