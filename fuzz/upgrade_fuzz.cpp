// Invariants of the upgrade header checks on arbitrary header values:
// - a token is listed exactly when an independent split of every line at
//   commas, trimmed of spaces and tabs, holds it in any ASCII letter case;
// - a key is valid exactly when it decodes, by an independent reading, to
//   16 bytes of base64 with its two padding signs;
// - a request that passes every check is refused for nothing, and one refusal
//   is chosen by the first failing check.
#include "relay/upgrade.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using field = boost::beast::http::field;

void require(bool ok) {
    if (!ok) std::abort();
}

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool listedByHand(const std::vector<std::string>& lines, std::string_view token) {
    for (const auto& line : lines) {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = line.find(',', start);
            std::string_view item(line.data() + start, (end == std::string::npos ? line.size() : end) - start);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty() && sameLetters(item, token)) return true;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return false;
}

bool keyByHand(std::string_view key) {
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    for (std::size_t i = 0; i < 22; ++i) {
        char c = key[i];
        bool base64 =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) return false;
    }
    return true;
}

}  // namespace

// The input is split at NUL bytes into header lines: Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key, then more Connection lines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) parts.emplace_back();
        else parts.back() += static_cast<char>(data[i]);
    }
    // Beast refuses field values with CR or LF; a browser cannot send them either.
    for (auto& part : parts)
        for (char& c : part)
            if (c == '\r' || c == '\n') c = ' ';
    parts.resize(std::max<std::size_t>(parts.size(), 4));

    quayline::http::request req{boost::beast::http::verb::get, "/ws", 11};
    std::vector<std::string> connection{parts[0]};
    for (std::size_t i = 4; i < parts.size(); ++i) connection.push_back(parts[i]);
    for (const auto& line : connection) req.insert(field::connection, line);
    req.insert(field::upgrade, parts[1]);
    req.insert(field::sec_websocket_version, parts[2]);
    req.insert(field::sec_websocket_key, parts[3]);
    req.set(field::origin, "http://localhost:3000");

    // The checks judge the values as the request holds them (Beast drops a
    // value's surrounding whitespace).
    const auto stored = [&](field name) {
        std::vector<std::string> lines;
        for (auto [it, end] = req.equal_range(name); it != end; ++it) lines.emplace_back(it->value());
        return lines;
    };
    const std::string key(req[field::sec_websocket_key]);
    const bool upgrade = listedByHand(stored(field::connection), "upgrade");
    const bool websocket = listedByHand(stored(field::upgrade), "websocket");
    require(quayline::listsToken(req, field::connection, "upgrade") == upgrade);
    require(quayline::listsToken(req, field::upgrade, "websocket") == websocket);
    require(quayline::validKey(parts[3]) == keyByHand(parts[3]));

    const auto refusal = quayline::upgradeRefusal(req, "http://localhost:3000");
    const bool passes =
        upgrade && websocket && listedByHand(stored(field::sec_websocket_version), "13") && keyByHand(key);
    require(refusal.has_value() != passes);
    if (refusal) require(*refusal == boost::beast::http::status::bad_request);
    return 0;
}
