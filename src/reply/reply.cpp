#include "reply/reply.hpp"

#include "base/error.hpp"
#include "base/json_text.hpp"

#include <algorithm>
#include <array>

namespace quayline {
namespace {

using status = http::status;

constexpr std::array<errorReply, 25> errorReplies = {{
    {failure::originRejected, status::forbidden, "origin_rejected"},
    {failure::methodNotAllowed, status::method_not_allowed, "method_not_allowed"},
    {failure::pairingRequired, status::unauthorized, "pairing_required"},
    {failure::notFound, status::not_found, "not_found"},
    {failure::pairingBodyUnreadable, status::bad_request, "invalid_pairing_code"},
    {failure::pairingCodeWrong, status::unauthorized, "invalid_pairing_code"},
    {failure::pairingExpired, status::too_many_requests, "pairing_expired"},
    {failure::pairingLimit, status::conflict, "pairing_limit"},
    {failure::pairingSaveFailed, status::internal_server_error, "pairing_save_failed"},
    {failure::invalidAddress, status::bad_request, "invalid_address"},
    {failure::serverAddressUnavailable, status::bad_request, "server_address_unavailable"},
    {failure::privateAddressNotAllowed, status::bad_request, "private_address_not_allowed"},
    {failure::tooManyConnections, status::service_unavailable, "too_many_connections"},
    {failure::connectionFailed, status::bad_gateway, "connection_failed"},
    {failure::onlinePlayUnavailable, status::service_unavailable, "online_play_unavailable"},
    {failure::accountSignedOut, status::conflict, "account_signed_out"},
    {failure::accountNotAllowed, status::forbidden, "account_not_allowed"},
    {failure::sessionMultiplayerDisabled, status::forbidden, "session_multiplayer_disabled"},
    {failure::sessionBanned, status::forbidden, "session_banned"},
    {failure::sessionRateLimited, status::too_many_requests, "session_rate_limited"},
    {failure::sessionUnavailable, status::bad_gateway, "session_unavailable"},
    {failure::accountNameMismatch, status::forbidden, "account_name_mismatch"},
    {failure::accountVersionUnsupported, status::bad_request, "account_version_unsupported"},
    {failure::loginMalformed, status::bad_gateway, "login_packet_malformed"},
    {failure::serverKeyInvalid, status::bad_gateway, "server_key_invalid"},
}};

// Every failure has its row, in the enumeration's order.
constexpr bool tableComplete() {
    for (std::size_t i = 0; i < errorReplies.size(); ++i)
        if (static_cast<std::size_t>(errorReplies[i].name) != i) return false;
    return true;
}
static_assert(tableComplete());

}  // namespace

void reply(http::response& res, http::status status, const boost::json::object& value) {
    res.set(boost::beast::http::field::content_type, "application/json");
    res.result(status);
    res.body() = jsonText(value);
    res.body() += '\n';
}

const errorReply& errorOf(failure f) { return errorReplies[static_cast<std::size_t>(f)]; }

void replyError(http::response& res, failure f) {
    const errorReply& row = errorOf(f);
    reply(res, row.status, {{"error", row.code}});
}

failure destinationFailure(const boost::system::error_code& ec) {
    if (ec == errc::invalid_address) return failure::invalidAddress;
    if (ec == errc::private_address_not_allowed) return failure::privateAddressNotAllowed;
    return failure::serverAddressUnavailable;
}

failure accountFailure(const boost::system::error_code& ec, failure otherwise) {
    if (ec == errc::online_play_unavailable) return failure::onlinePlayUnavailable;
    if (ec == errc::account_signed_out) return failure::accountSignedOut;
    if (ec == errc::account_not_allowed) return failure::accountNotAllowed;
    if (ec == errc::session_multiplayer_disabled) return failure::sessionMultiplayerDisabled;
    if (ec == errc::session_banned) return failure::sessionBanned;
    if (ec == errc::session_rate_limited) return failure::sessionRateLimited;
    if (ec == errc::session_unavailable) return failure::sessionUnavailable;
    return otherwise;
}

void replyHello(http::response& res, std::string_view token) {
    boost::json::object hello{{"loopback", true}, {"protocol", protocolName}};
    if (!token.empty()) hello["token"] = token;
    reply(res, status::ok, hello);
}

}  // namespace quayline
