#include "relay/encryption.hpp"

#include "base/error.hpp"
#include "platform/platform.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace quayline {
namespace {

using namespace asio::experimental::awaitable_operators;

std::span<const unsigned char> bytesOf(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The game hashes the server id as ISO-8859-1; ASCII is the same in UTF-8, and nothing else is
// taken (the game's servers send an empty id).
bool asciiOnly(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

asio::awaitable<boost::system::error_code> joinWithin(const joinOperation& join, accountLogin account,
                                                      std::string serverHash, steadyClock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto joined = co_await (join(std::move(account), std::move(serverHash)) || timer.async_wait(noThrow));
    if (joined.index() == 1) co_return make_error_code(errc::session_unavailable);  // no answer in time
    co_return std::get<0>(joined);
}

}  // namespace

asio::awaitable<std::variant<encryptionAnswer, failure>> answerEncryption(const joinOperation& join,
                                                                          const accountLogin& account,
                                                                          const login::encryptionRequest& request,
                                                                          std::uint32_t protocol, bool compressed,
                                                                          steadyClock::duration joinLimit) {
    if (!asciiOnly(request.serverId)) co_return failure::loginMalformed;
    std::array<unsigned char, platform::aesKeyBytes> secret;
    if (platform::randomBytes(secret)) co_return failure::onlinePlayUnavailable;

    const auto encryptedSecret = platform::rsaEncrypt(request.publicKey, secret);
    const auto encryptedToken = platform::rsaEncrypt(request.publicKey, request.verifyToken);
    if (!encryptedSecret || !encryptedToken) co_return failure::serverKeyInvalid;

    if (request.authenticate) {
        if (!join) co_return failure::onlinePlayUnavailable;
        const auto digest = platform::sha1({bytesOf(request.serverId), secret, request.publicKey});
        if (!digest) co_return failure::onlinePlayUnavailable;
        const auto ec = co_await joinWithin(join, account, login::signedHex(*digest), joinLimit);
        if (ec) co_return accountFailure(ec, failure::sessionUnavailable);
    }

    auto toGame = platform::streamCipher::make(secret, platform::streamCipher::direction::encrypt);
    auto fromGame = platform::streamCipher::make(secret, platform::streamCipher::direction::decrypt);
    if (!toGame || !fromGame) co_return failure::onlinePlayUnavailable;
    co_return encryptionAnswer{login::encryptionResponse(protocol, compressed, *encryptedSecret, *encryptedToken),
                               *std::move(toGame), *std::move(fromGame)};
}

}  // namespace quayline
