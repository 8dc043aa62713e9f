#include "pairing/pair_endpoint.hpp"

#include "log/log.hpp"
#include "pairing/body.hpp"
#include "reply/reply.hpp"

#include <optional>
#include <string>

namespace quayline {
namespace {

failure replyFor(pairingRefusal refusal) {
    switch (refusal) {
    case pairingRefusal::expired: return failure::pairingExpired;
    case pairingRefusal::wrongCode: return failure::pairingCodeWrong;
    case pairingRefusal::limit: return failure::pairingLimit;
    case pairingRefusal::saveFailed: return failure::pairingSaveFailed;
    }
    return failure::pairingSaveFailed;
}

}  // namespace

void pair(pairingState& state, http::exchange& ex, std::string_view origin) {
    http::response& res = ex.res;
    if (ex.req.method_string() != "POST") return replyError(res, failure::methodNotAllowed);

    // Decoded before the state is locked, so a slow or malformed request never holds it.
    std::optional<std::string> submitted = submittedCode(ex.req.body());
    if (!submitted) return replyError(res, failure::pairingBodyUnreadable);

    auto outcome = state.pair(*submitted, origin);
    if (const auto* refusal = std::get_if<pairingRefusal>(&outcome)) return replyError(res, replyFor(*refusal));

    logLine("[pair] paired website " + std::string(origin));
    replyHello(res, std::get<std::string>(outcome));
}

}  // namespace quayline
