#include "gate/gate.hpp"

#include "account/account_endpoint.hpp"
#include "base/address.hpp"
#include "http/target.hpp"
#include "loops/off_loop.hpp"
#include "pairing/pair_endpoint.hpp"
#include "pairing/origin.hpp"
#include "relay/destination_check.hpp"
#include "relay/relay.hpp"
#include "reply/reply.hpp"

namespace quayline {
namespace {

using field = boost::beast::http::field;

bool isLoopback(const asio::ip::address& address) { return unmapped(address).is_loopback(); }

// The Host value as the request states it: the authority of an absolute
// target, else the Host header.
std::string_view requestHost(const http::exchange& ex) {
    if (ex.target.has_authority()) return ex.target.encoded_authority();
    return ex.req[field::host];
}

// Whether the request comes from this computer, names the bridge itself, and
// carries an acceptable website origin in canonical form.
bool admitted(const bridge& b, const http::exchange& ex, std::string_view origin) {
    if (!b.host.empty() && requestHost(ex) != b.host) return false;
    if (!isLoopback(ex.peer.address())) return false;
    auto canonical = validateOrigin(origin);
    if (!canonical || *canonical != origin) return false;
    return b.origin.empty() || origin == b.origin;
}

std::string_view bearerToken(const http::request& req) {
    constexpr std::string_view scheme = "Bearer ";
    std::string_view value = req[field::authorization];
    if (value.starts_with(scheme)) value.remove_prefix(scheme.size());
    return value;
}

}  // namespace

asio::awaitable<void> serveHTTP(bridge& b, asio::any_io_executor worker, http::exchange& ex) {
    auto& res = ex.res;
    res.set(field::cache_control, "no-store");
    res.set(field::vary, "Origin");
    res.set("X-Content-Type-Options", "nosniff");

    // The probe image tells a page whose browser blocks its requests to the bridge that the
    // bridge runs, which anything on this computer may learn by connecting: no other rule applies.
    if (ex.req.method() == boost::beast::http::verb::get && ex.target.path() == probeImagePath &&
        isLoopback(ex.peer.address())) {
        replyProbeImage(res);
        co_return;
    }

    std::string_view origin = ex.req[field::origin];
    if (!admitted(b, ex, origin)) {
        replyError(res, failure::originRejected);
        co_return;
    }
    res.set(field::access_control_allow_origin, origin);

    std::string_view method = ex.req.method_string();
    if (method == "OPTIONS") {
        res.set(field::access_control_allow_methods, "GET, POST, OPTIONS");
        res.set(field::access_control_allow_headers, "Authorization, Content-Type");
        res.result(http::status::no_content);
        co_return;
    }

    std::string path = ex.target.path();
    if (path == "/pair") {
        co_await pair(b.pairing, std::move(worker), ex, origin);
        co_return;
    }
    // The account's endpoints are additions a page must ask for; every other one takes GET only.
    const bool accountRequest = isAccountPath(path);
    if (accountRequest ? !accountMethodAllowed(path, method) : method != "GET") {
        replyError(res, failure::methodNotAllowed);
        co_return;
    }

    // Browsers cannot set headers on a WebSocket request, so /ws carries its token in the query.
    std::string token =
        path == "/ws" ? http::firstQueryValue(ex.target, "token").value_or("") : std::string(bearerToken(ex.req));
    // At once unless a pairing save holds the pairings; then on the worker, after the save.
    std::optional<bool> authorized = b.pairing.authorizedAtOnce(origin, token);
    if (!authorized) {
        auto check = [&] { return b.pairing.authorized(origin, token); };
        const bool waited = co_await offLoop(std::move(worker), check);
        authorized = waited;
    }
    if (!*authorized) {
        replyError(res, failure::pairingRequired);
        co_return;
    }

    if (path == "/health") {
        replyHello(res);
    } else if (path == "/api/multiplayer/check") {
        co_await checkDestination(b.relays, ex);
    } else if (path == "/ws") {
        co_await serveRelay(b.relays, ex, origin);
    } else if (accountRequest) {
        co_await serveAccount(b.account, ex, origin);
    } else {
        replyError(res, failure::notFound);
    }
}

}  // namespace quayline
