#include "reply/reply.hpp"

#include "base/error.hpp"
#include "base/json_text.hpp"

#include <algorithm>
#include <array>

namespace quayline {
namespace {

using status = http::status;

constexpr std::array<errorReply, 31> errorReplies = {{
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
    {failure::permissionBodyUnreadable, status::bad_request, "invalid_permission_code"},
    {failure::permissionCodeWrong, status::unauthorized, "invalid_permission_code"},
    {failure::permissionExpired, status::too_many_requests, "permission_expired"},
    {failure::accountSaveFailed, status::internal_server_error, "account_save_failed"},
    {failure::signInRateLimited, status::service_unavailable, "sign_in_rate_limited"},
    {failure::signInServiceError, status::bad_gateway, "sign_in_service_error"},
}};

// Every failure has its row, in the enumeration's order.
constexpr bool tableComplete() {
    for (std::size_t i = 0; i < errorReplies.size(); ++i)
        if (static_cast<std::size_t>(errorReplies[i].name) != i) return false;
    return true;
}
static_assert(tableComplete());

// A transparent RGBA PNG of probeImageWidth x probeImageHeight pixels.
constexpr unsigned char probeImage[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x08, 0x06, 0x00, 0x00, 0x00, 0xcd, 0xb9, 0xf7, 0xa9, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0xa0, 0x19, 0x00, 0x00, 0x00, 0x5b, 0x00, 0x01, 0xac,
    0x5c, 0x50, 0xbb, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};
static_assert(probeImage[19] == probeImageWidth && probeImage[23] == probeImageHeight);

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

void replyProbeImage(http::response& res) {
    res.set(boost::beast::http::field::content_type, "image/png");
    // Loadable from pages that ask their resources to allow them being embedded anywhere.
    res.set("Cross-Origin-Resource-Policy", "cross-origin");
    res.result(status::ok);
    res.body().assign(reinterpret_cast<const char*>(probeImage), sizeof probeImage);
}

void replyHello(http::response& res, std::string_view token) {
    boost::json::object hello{{"loopback", true}, {"protocol", protocolName}};
    if (!token.empty()) hello["token"] = token;
    reply(res, status::ok, hello);
}

}  // namespace quayline
