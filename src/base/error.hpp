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
    // The account's and the session service's answers, as websites see them.
    online_play_unavailable,       // "online_play_unavailable"
    account_signed_out,            // "account_signed_out"
    account_not_allowed,           // "account_not_allowed"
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
