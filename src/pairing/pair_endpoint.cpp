#include "pairing/pair_endpoint.hpp"

#include "log/log.hpp"
#include "loops/off_loop.hpp"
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
    // Pages learn of a full file as of a full set: either way the player takes websites back first.
    case pairingRefusal::limit:
    case pairingRefusal::fileFull: return failure::pairingLimit;
    case pairingRefusal::saveFailed: return failure::pairingSaveFailed;
    }
    return failure::pairingSaveFailed;
}

}  // namespace

asio::awaitable<void> pair(pairingState& state, asio::any_io_executor worker, http::exchange& ex,
                           std::string_view origin) {
    http::response& res = ex.res;
    if (ex.req.method_string() != "POST") {
        replyError(res, failure::methodNotAllowed);
        co_return;
    }

    // Decoded before the state is locked, so a slow or malformed request never holds it.
    std::optional<std::string> submitted = submittedCode(ex.req.body());
    if (!submitted) {
        replyError(res, failure::pairingBodyUnreadable);
        co_return;
    }

    // The save waits for the disk with the state held; on the worker, only requests that need the
    // state wait for it, not every connection on this loop.
    auto trade = [&] { return state.pair(*submitted, origin); };
    auto outcome = co_await offLoop(std::move(worker), trade);
    if (const auto* refusal = std::get_if<pairingRefusal>(&outcome)) {
        // Only the player can make room, so the console says why.
        if (*refusal == pairingRefusal::fileFull)
            logLine("[pair] not paired " + std::string(origin) +
                    ": the pairing file would pass its 1 MiB limit; take websites back with -forget first");
        replyError(res, replyFor(*refusal));
        co_return;
    }

    ex.whenAnswered([&state] { state.tokenSent(); });
    logLine("[pair] paired website " + std::string(origin));
    replyHello(res, std::get<std::string>(outcome));
}

}  // namespace quayline
