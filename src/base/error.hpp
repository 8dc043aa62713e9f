#pragma once
// The program's own error codes. Their messages are the exact texts that
// websites and the log see, so callers may send ec.message() unchanged.
#include <boost/system/error_code.hpp>
#include <type_traits>

namespace quayline {

enum class errc {
    invalid_address = 1,          // "invalid_address"
    server_address_unavailable,   // "server_address_unavailable"
    private_address_not_allowed,  // "private_address_not_allowed"
    no_destination,               // "no destination"
    invalid_saved_pairing,        // "invalid saved pairing"
    origin_not_secure,            // "website must use HTTPS or localhost"
    origin_malformed,             // "enter the website origin only, e.g. https://example.com"
    not_regular_file,             // "not a regular file"
    // The account and the session service.
    online_play_unavailable,       // "online_play_unavailable": a build without an application id
    account_signed_out,            // "account_signed_out"
    account_not_allowed,           // "account_not_allowed": not allowed for this website
    invalid_permission_code,       // "invalid_permission_code"
    permission_expired,            // "permission_expired": none open, expired, or out of attempts
    invalid_saved_account,         // "invalid saved account"
    account_save_failed,           // "account_save_failed"
    sign_in_declined,              // "sign_in_declined"
    sign_in_expired,               // "sign_in_expired": the code was not entered in time
    sign_in_no_game,               // "sign_in_no_game": the account does not own the game
    sign_in_no_profile,            // "sign_in_no_profile": owns the game, no profile name yet
    sign_in_child_account,         // "sign_in_child_account"
    sign_in_no_xbox_account,       // "sign_in_no_xbox_account"
    sign_in_xbox_refused,          // "sign_in_xbox_refused": country, age check, ...
    sign_in_app_not_allowed,       // "sign_in_app_not_allowed": id not yet approved
    sign_in_revoked,               // "sign_in_revoked": refresh token refused
    sign_in_rate_limited,          // "sign_in_rate_limited"
    sign_in_service_error,         // "sign_in_service_error": failed, malformed, oversized, silent
    sign_in_cancelled,             // "sign_in_cancelled": ended while it ran
    session_multiplayer_disabled,  // "session_multiplayer_disabled"
    session_banned,                // "session_banned"
    session_rate_limited,          // "session_rate_limited"
    session_unavailable,           // "session_unavailable"
    pairing_file_full,             // "the pairing file would pass its 1 MiB limit"
};

const boost::system::error_category& category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

}  // namespace quayline

template <>
struct boost::system::is_error_code_enum<quayline::errc> : std::true_type {};
