#include "relay/query.hpp"

#include "base/text.hpp"
#include "http/target.hpp"

#include <charconv>

namespace quayline {

std::string normaliseHost(std::string_view h) {
    const auto first = h.find_first_not_of("[]");
    if (first == std::string_view::npos) return {};
    h = h.substr(first, h.find_last_not_of("[]") - first + 1);
    std::string host = lowerAscii(h);
    if (host.ends_with('.')) host.pop_back();
    return host;
}

std::optional<std::int64_t> parsePort(std::string_view p) {
    if (p.starts_with('+')) p.remove_prefix(1);
    const std::string_view digits = p.starts_with('-') ? p.substr(1) : p;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return value;
}

destinationQuery readQuery(const boost::urls::url_view& target) {
    const auto port = http::firstQueryValue(target, "p");
    return {normaliseHost(http::firstQueryValue(target, "h").value_or("")), port ? parsePort(*port) : std::nullopt};
}

bool refusalsAsClose(const boost::urls::url_view& target) {
    return http::firstQueryValue(target, "refusal") == "close";
}

bool wantsAccount(const boost::urls::url_view& target) { return http::firstQueryValue(target, "account") == "1"; }

std::string hostPort(const destinationQuery& q) { return q.host + ":" + std::to_string(*q.port); }

}  // namespace quayline
