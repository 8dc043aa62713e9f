#include "relay/upgrade.hpp"

#include <boost/beast/core/string.hpp>

#include <string>

namespace quayline {

namespace beast = boost::beast;
using field = beast::http::field;

namespace {

// Whether any line of the header lists, in its comma-separated value, an item that `same` matches.
template <class Same>
bool listsItem(const http::request& req, field name, Same same) {
    for (auto [it, end] = req.equal_range(name); it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            const auto first = item.find_first_not_of(" \t");
            if (first != std::string_view::npos) {
                item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
                if (same(item)) return true;
            }
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return false;
}

}  // namespace

bool listsToken(const http::request& req, field name, std::string_view token) {
    return listsItem(req, name, [token](std::string_view item) { return beast::iequals(item, token); });
}

bool listsExactToken(const http::request& req, field name, std::string_view token) {
    return listsItem(req, name, [token](std::string_view item) { return item == token; });
}

bool validKey(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return key.size() == 24 && key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos &&
           key.substr(22) == "==";
}

std::optional<http::status> upgradeRefusal(const http::request& req, std::string_view origin) {
    if (!listsToken(req, field::connection, "upgrade")) return http::status::bad_request;
    if (!listsToken(req, field::upgrade, "websocket")) return http::status::bad_request;
    if (req.method() != beast::http::verb::get) return http::status::method_not_allowed;
    if (req.version() < 11) return http::status::bad_request;  // RFC 6455 section 4.1: HTTP/1.1 or later
    if (!listsToken(req, field::sec_websocket_version, "13")) return http::status::bad_request;
    if (req[field::origin] != origin) return http::status::forbidden;
    if (!validKey(req[field::sec_websocket_key])) return http::status::bad_request;
    return std::nullopt;
}

void refuseUpgrade(http::response& res, http::status status) {
    res.result(status);
    res.set("Sec-Websocket-Version", "13");
    res.set(field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(beast::http::obsolete_reason(status)) + "\n";
}

beast::websocket::request_type upgradeRequest(const http::request& req) {
    beast::websocket::request_type upgrade{beast::http::verb::get, req.target(), 11};
    upgrade.set(field::host, req[field::host]);
    upgrade.set(field::connection, "upgrade");
    upgrade.set(field::upgrade, "websocket");
    upgrade.set(field::sec_websocket_version, "13");
    upgrade.set(field::sec_websocket_key, req[field::sec_websocket_key]);
    return upgrade;
}

}  // namespace quayline
