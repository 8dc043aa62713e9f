#pragma once
// The page's view of the account, for a paired website that asks for it:
//   GET  /account          the account's state for this website
//   POST /account/signin   starts Microsoft's sign-in; the answer holds the code
//   POST /account/allow    {} opens a permission code on the console;
//                          {"code":"123456"} allows this website with it
// Never a token in any answer.
#include "account/account.hpp"
#include "http/server.hpp"

#include <string_view>

namespace quayline {

// Whether `path` is one of the account's endpoints, and `method` one it takes.
bool isAccountPath(std::string_view path);
bool accountMethodAllowed(std::string_view path, std::string_view method);

// Answers one request to an account endpoint for the gate-admitted, paired
// `origin`. Blocking steps run on the account's own threads.
asio::awaitable<void> serveAccount(accountService& account, http::exchange& ex, std::string_view origin);

}  // namespace quayline
