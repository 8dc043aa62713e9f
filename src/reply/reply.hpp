#pragma once
// Every JSON reply the bridge sends. Each error's status and code are fixed
// here, in one table; handlers name the reply and never spell either.
#include "http/server.hpp"

#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace quayline {

inline constexpr char protocolName[] = "quayline-v3";

enum class failure {
    originRejected,
    methodNotAllowed,
    pairingRequired,
    notFound,
    pairingBodyUnreadable,  // the body is not a pairing request
    pairingCodeWrong,
    pairingExpired,
    pairingLimit,
    pairingSaveFailed,
    invalidAddress,
    serverAddressUnavailable,
    privateAddressNotAllowed,
    tooManyConnections,
    connectionFailed,
    // An account relay's: the account, the session service, and the login it follows.
    onlinePlayUnavailable,
    accountSignedOut,
    accountNotAllowed,
    sessionMultiplayerDisabled,
    sessionBanned,
    sessionRateLimited,
    sessionUnavailable,
    accountNameMismatch,        // the page logs in under another name or id than the account's
    accountVersionUnsupported,  // a login older than 1.8, or a snapshot's
    loginMalformed,             // a login packet the relay reads is not what the protocol says
    serverKeyInvalid,           // the game server's key is no RSA key the game uses
    permissionBodyUnreadable,   // the body is not a permission request
    permissionCodeWrong,
    permissionExpired,
    accountSaveFailed,
    signInRateLimited,
    signInServiceError,
};

struct errorReply {
    failure name;
    http::status status;
    std::string_view code;
};

// Writes `value` as the JSON body of `res` with the given status.
void reply(http::response& res, http::status status, const boost::json::object& value);

// The status and code of a failure.
const errorReply& errorOf(failure f);

// The object whose only member "error" holds the failure's code, with its status.
void replyError(http::response& res, failure f);

// The failure that a destination's resolve error stands for: one of the three
// address failures; any other error counts as an unavailable address.
failure destinationFailure(const boost::system::error_code& ec);

// The failure that an account's or the session service's error stands for; `otherwise` for any
// error that is neither's.
failure accountFailure(const boost::system::error_code& ec, failure otherwise);

// 200 {"loopback":true,"protocol":...}, with `token` too when it is given.
void replyHello(http::response& res, std::string_view token = {});

// The path of the probe image, and its size in pixels: a page that cannot read
// the bridge's answers (its browser blocks them) can still load an image, and
// tells from its size that the bridge runs.
inline constexpr std::string_view probeImagePath = "/quayline-probe.png";
inline constexpr int probeImageWidth = 3;
inline constexpr int probeImageHeight = 7;

// 200 with the probe image (a transparent PNG of that size), loadable by any page.
void replyProbeImage(http::response& res);

}  // namespace quayline
