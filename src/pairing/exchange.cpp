#include "pairing/exchange.hpp"

#include "gate/gate.hpp"
#include "log.hpp"
#include "pairing/store.hpp"

#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>

#include <optional>
#include <string>

namespace quayline {
namespace {

namespace json = boost::json;

// A pairing request is a six-digit code in a tiny object; nothing beyond
// this prefix of the body is looked at.
constexpr std::size_t maxPairingBody = 128;
// Five guesses at a one-in-a-million code: pairing cannot be brute-forced.
constexpr std::int64_t maxCodeAttempts = 5;
// Pairing stops growing the set here; already paired websites may re-pair.
constexpr std::size_t maxPairedWebsites = 32;
constexpr std::size_t codeLength = 6;

bool isCodeMember(std::string_view name) {
    constexpr std::string_view code = "code";
    if (name.size() != code.size()) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != code[i]) return false;
    }
    return true;
}

// The code a website submitted (empty when it sent none or null), or nothing
// when the body is not a readable pairing request. Only the first JSON value
// counts, and it must end within the first maxPairingBody bytes.
std::optional<std::string> submittedCode(std::string_view body) {
    body = body.substr(0, maxPairingBody);
    json::parse_options options;
    options.max_depth = maxPairingBody;  // whatever nesting fits in the prefix
    json::stream_parser parser({}, options);
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (ec || !parser.done()) return std::nullopt;

    json::value request = parser.release();
    if (request.is_null()) return std::string();
    if (!request.is_object()) return std::nullopt;
    // Spellings that differ only in letter case name the same member; the
    // last one in the object wins, as a repeated exact spelling does.
    std::string code;
    for (const auto& [name, value] : request.get_object()) {
        if (!isCodeMember(name)) continue;
        if (value.is_string()) code = value.get_string();
        else if (value.is_null()) code.clear();
        else return std::nullopt;
    }
    return code;
}

// Constant time: every byte pair is looked at whatever the first difference.
bool codesMatch(std::string_view submitted, std::string_view expected) {
    return submitted.size() == codeLength && expected.size() == codeLength && constantTimeEqual(submitted, expected);
}

}  // namespace

void pair(bridge& b, http::exchange& ex, std::string_view origin) {
    http::response& res = ex.res;
    if (ex.req.method_string() != "POST") return replyError(res, http::status::method_not_allowed, "method_not_allowed");

    // Decoded before the lock, so a slow or malformed request never holds it.
    std::optional<std::string> submitted = submittedCode(ex.req.body());
    if (!submitted) return replyError(res, http::status::bad_request, "invalid_pairing_code");

    std::scoped_lock lock(b.mu);
    // At the very instant of expiry the code is still in time.
    if (b.code.empty() || b.now() > b.codeExpires || b.codeAttempts >= maxCodeAttempts)
        return replyError(res, http::status::too_many_requests, "pairing_expired");

    // Every request that finds the code open uses an attempt, whatever follows.
    ++b.codeAttempts;
    if (!codesMatch(*submitted, b.code)) return replyError(res, http::status::unauthorized, "invalid_pairing_code");

    std::string website(origin);
    if (b.pairings.size() >= maxPairedWebsites && !b.pairings.contains(website))
        return replyError(res, http::status::conflict, "pairing_limit");

    auto token = randomToken();
    if (!token) return replyError(res, http::status::internal_server_error, "pairing_save_failed");

    // The live set is replaced, never changed in place: a failed save leaves
    // it, and the code, as they were.
    pairingSet updated = b.pairings;
    updated[website] = *token;
    if (savePairings(b.pairingPath, updated))
        return replyError(res, http::status::internal_server_error, "pairing_save_failed");
    b.pairings = std::move(updated);
    b.code.clear();

    logLine("[pair] paired website " + website);
    reply(res, http::status::ok, json::object{{"loopback", true}, {"protocol", protocolName}, {"token", *token}});
}

}  // namespace quayline
