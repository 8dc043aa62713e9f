#pragma once
// The calls to Microsoft's, Xbox Live's and the game's services that an
// account needs: Microsoft's device-code sign-in and refresh, the Xbox Live
// user and XSTS tokens, the Minecraft login and profile, and the session
// service's join. Each blocks its thread for one HTTPS exchange at most
// serviceCallTime long: call them off the event loops. Their addresses are
// fixed here. A failure comes back as one of the account's error codes
// (base/error.hpp); what a service answered is logged only as its status and
// error code, and no token is ever logged.
#include "base/prelude.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace quayline {

// One exchange with a service: long enough for a slow link, short enough that
// a service that never answers does not keep a page waiting.
inline constexpr auto serviceCallTime = std::chrono::seconds(10);
// The largest answer these services give (the entitlements, with their signed
// list) is a few kilobytes; anything much larger is not theirs.
inline constexpr std::size_t maxServiceAnswerBytes = std::size_t{64} * 1024;

struct deviceCodeGrant {
    std::string deviceCode;  // secret: only ever sent back to Microsoft
    std::string userCode;    // what the player types at verificationUri
    std::string verificationUri;
    std::chrono::seconds lifetime{};
    std::chrono::seconds interval{};
};

struct microsoftTokens {
    std::string accessToken;
    std::string refreshToken;
};

struct minecraftToken {
    std::string accessToken;
    std::chrono::seconds lifetime{};
};

struct minecraftProfile {
    std::string name;
    std::string id;  // 32 lower-case hexadecimal digits
};

// Microsoft's answer to a poll while the player has not finished: poll again
// after the interval (slowDown: a longer one).
enum class pollWait { pending, slowDown };

result<deviceCodeGrant> requestDeviceCode(std::string_view clientId);
result<std::variant<microsoftTokens, pollWait>> pollDeviceCode(std::string_view clientId, std::string_view deviceCode);
// A refresh token Microsoft no longer accepts fails with errc::sign_in_revoked.
result<microsoftTokens> refreshMicrosoftTokens(std::string_view clientId, std::string_view refreshToken);
// Xbox Live user token, XSTS token for the Minecraft services, Minecraft login.
result<minecraftToken> minecraftTokenFor(std::string_view microsoftAccessToken);
// The profile; an account without one fails with sign_in_no_game, or with
// sign_in_no_profile when its entitlements show that it owns the game.
result<minecraftProfile> minecraftProfileFor(std::string_view minecraftAccessToken);

struct joinOutcome {
    boost::system::error_code ec;
    bool tokenRejected = false;  // the session service no longer takes the access token
};
joinOutcome joinSession(std::string_view minecraftAccessToken, std::string_view profileId, std::string_view serverHash);

}  // namespace quayline
