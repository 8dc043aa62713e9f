#pragma once
// The bridge's answer to a game server's Encryption Request, made in the page's place with the
// player's account.
#include "platform/crypto.hpp"
#include "relay/login.hpp"
#include "relay/service.hpp"
#include "reply/reply.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace quayline {

struct encryptionAnswer {
    std::vector<unsigned char> response;  // the Encryption Response, framed
    platform::streamCipher toGame;        // everything the page sends from here on
    platform::streamCipher fromGame;      // everything the game sends after the response
};

// A fresh shared secret, the server hash over it, the session service's join where the server
// asks for authentication (within `joinLimit`), and the response with the secret and the verify
// token encrypted with the server's key. The key is checked before anyone is told of the join.
asio::awaitable<std::variant<encryptionAnswer, failure>> answerEncryption(const joinOperation& join,
                                                                          const accountLogin& account,
                                                                          const login::encryptionRequest& request,
                                                                          std::uint32_t protocol, bool compressed,
                                                                          steadyClock::duration joinLimit);

}  // namespace quayline
