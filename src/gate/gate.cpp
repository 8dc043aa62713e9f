#include "gate/gate.hpp"

#include "pairing/exchange.hpp"
#include "pairing/origin.hpp"
#include "relay/relay.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <vector>

namespace quayline {
namespace {

namespace json = boost::json;
using field = boost::beast::http::field;

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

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

std::string firstQueryValue(const http::exchange& ex, std::string_view key) {
    auto params = ex.target.params();
    auto it = params.find(key);
    return it == params.end() ? std::string() : std::string((*it).value);
}

// Writes `value` with object members sorted, recursively.
void writeSorted(const json::value& value, std::string& out) {
    if (!value.is_object()) {
        out += json::serialize(value);
        return;
    }
    const auto& object = value.get_object();
    std::vector<const json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += '{';
    for (const auto* member : members) {
        if (out.back() != '{') out += ',';
        out += json::serialize(json::string_view(member->key()));
        out += ':';
        writeSorted(member->value(), out);
    }
    out += '}';
}

// JSON text holds these only inside strings, so escaping them afterwards is
// safe: a reply can then be embedded in HTML without being read as markup.
std::string htmlSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && text.compare(i, 3, "\xE2\x80\xA8") == 0) out += "\\u2028", i += 2;
        else if (c == '\xE2' && text.compare(i, 3, "\xE2\x80\xA9") == 0) out += "\\u2029", i += 2;
        else out += c;
    }
    return out;
}

}  // namespace

std::string jsonText(const json::value& value) {
    std::string out;
    writeSorted(value, out);
    return htmlSafe(out);
}

void reply(http::response& res, http::status status, const json::object& value) {
    res.set(field::content_type, "application/json");
    res.result(status);
    res.body() = jsonText(value);
    res.body() += '\n';
}

void replyError(http::response& res, http::status status, std::string_view code) {
    reply(res, status, {{"error", code}});
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool authorized(bridge& b, std::string_view origin, std::string_view token) {
    std::scoped_lock lock(b.mu);
    auto it = b.pairings.find(origin);
    if (it == b.pairings.end() || it->second.empty()) return false;  // an empty token never authorizes
    return constantTimeEqual(token, it->second);
}

asio::awaitable<void> serveHTTP(bridge& b, http::exchange& ex) {
    auto& res = ex.res;
    res.set(field::cache_control, "no-store");
    res.set(field::vary, "Origin");
    res.set("X-Content-Type-Options", "nosniff");

    std::string_view origin = ex.req[field::origin];
    if (!admitted(b, ex, origin)) {
        replyError(res, http::status::forbidden, "origin_rejected");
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
        pair(b, ex, origin);
        co_return;
    }
    if (method != "GET") {
        replyError(res, http::status::method_not_allowed, "method_not_allowed");
        co_return;
    }

    // Browsers cannot set headers on a WebSocket request, so /ws carries its token in the query.
    std::string token = path == "/ws" ? firstQueryValue(ex, "token") : std::string(bearerToken(ex.req));
    if (!authorized(b, origin, token)) {
        replyError(res, http::status::unauthorized, "pairing_required");
        co_return;
    }

    if (path == "/health") {
        reply(res, http::status::ok, {{"loopback", true}, {"protocol", protocolName}});
    } else if (path == "/ws" || path == "/api/multiplayer/check") {
        co_await serveDestination(b, ex, origin);
    } else {
        replyError(res, http::status::not_found, "not_found");
    }
}

}  // namespace quayline
