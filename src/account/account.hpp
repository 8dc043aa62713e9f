#pragma once
// The player's Minecraft account, held by the bridge for the websites the
// player allows: Microsoft's device-code sign-in, the renewal of the access
// token from the saved refresh token, the permission of each website, and the
// session service's join. No token ever leaves this object but toward the
// services themselves and, as an accountLogin, toward the relay.
#include "account/services.hpp"
#include "account/store.hpp"
#include "base/prelude.hpp"
#include "relay/service.hpp"

#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quayline {

// A permission code, like the pairing code, is shown on the console only.
inline constexpr auto permissionCodeLifetime = std::chrono::minutes(5);
inline constexpr std::int64_t maxPermissionAttempts = 5;

enum class accountPhase { unavailable, signedOut, signingIn, notAllowed, ready };

// What one website may see of the account: never a token, the device code's
// user code only for a website that asked for the sign-in, and the profile
// only for a website the player has allowed.
struct accountView {
    accountPhase phase = accountPhase::unavailable;
    std::string verificationUri;  // signingIn, to a website that asked
    std::string userCode;
    std::chrono::seconds expiresIn{};
    minecraftProfile profile;             // ready
    boost::system::error_code lastError;  // signedOut: why the last sign-in ended without an account
    bool permissionAsked = false;         // notAllowed: a permission code is open for this website
};

// The console's words for every failure of the account, for a player.
std::string accountProblemText(const boost::system::error_code& ec);

class accountService {
public:
    // Lines for the player's console (the sign-in code, a permission code,
    // what became of them); standard output unless a test says otherwise.
    using consoleWriter = std::function<void(const std::string&)>;

    accountService();
    ~accountService();  // ends a sign-in under way and waits for the calls in progress
    accountService(const accountService&) = delete;
    accountService& operator=(const accountService&) = delete;

    // Start-up and tests. An empty clientId: online play is unavailable in
    // this build. An empty file: nothing is saved.
    void configure(std::string clientId, std::filesystem::path file, std::optional<savedAccount> saved);
    void setConsole(consoleWriter console);

    // The account's own threads, for the calls that block (services, saves).
    // They start on first use: the process's stop handling must be set up
    // before any thread starts (platform::onStopRequest).
    asio::any_io_executor executor();

    // At once, without waiting for anything: safe on an event loop.
    accountView view(std::string_view origin) const;

    // The rest block: call them on executor() (or the console's thread).

    // Asks Microsoft for a device code, shows it on the console, and polls on
    // for the player's sign-in on the account's threads. While one runs,
    // `origin` joins the websites that see its code.
    result<accountView> startSignIn(std::string_view origin);
    // The console's sign-in: shows the code through `show`, waits for the end.
    result<minecraftProfile> signInHere(const std::function<void(const deviceCodeGrant&)>& show);
    // Opens a permission code for `origin` on the console.
    result<accountView> askPermission(std::string_view origin);
    // Allows `origin` when `code` is the one the console showed it.
    result<accountView> grantPermission(std::string_view origin, std::string_view code);

    // The account for a website, with an access token valid for a while yet.
    result<accountLogin> login(std::string_view origin);
    // Renews the access token now, on the account's threads, so that a saved
    // sign-in Microsoft no longer accepts shows at start-up, and the first
    // join need not wait for the renewal.
    void renewInBackground();
    // The session service's join for a game server.
    boost::system::error_code join(const accountLogin& account, std::string_view serverHash);

private:
    struct signedIn {
        savedAccount saved;
        std::string accessToken;  // the Minecraft one; empty until fetched
        deadline accessExpires{};
    };
    struct openPermission {
        std::string code;
        deadline expires{};
        std::int64_t attempts = 0;
    };
    struct signInRun {
        deviceCodeGrant grant;
        deadline expires{};
        originSet askedBy;
    };

    result<deviceCodeGrant> openSignIn(std::uint64_t& generation);
    // Polls until the player is done, then fetches the account and keeps it.
    result<minecraftProfile> completeSignIn(const deviceCodeGrant& grant, std::uint64_t generation);
    result<minecraftProfile> adopt(const microsoftTokens& tokens, std::uint64_t generation);
    void endSignIn(std::uint64_t generation, const boost::system::error_code& ec);
    // Waits up to `wait`; false when the sign-in `generation` was ended meanwhile.
    bool pause(steadyClock::duration wait, std::uint64_t generation);
    // Writes what the account holds now, or removes the file when signed out.
    boost::system::error_code persist();
    // The account with a valid access token, renewed from the refresh token
    // when it has none; a refresh token Microsoft refuses signs the account out.
    result<accountLogin> renew();
    bool freshLocked() const;
    accountLogin loginLocked() const;
    accountView viewLocked(std::string_view origin) const;
    void say(const std::string& line) const;

    mutable std::mutex mu_;
    std::condition_variable wake_;  // a sign-in's pause ends early
    std::string clientId_;
    std::filesystem::path file_;
    std::optional<signedIn> account_;
    std::optional<signInRun> signIn_;
    bool signInStarting_ = false;
    // Moves on whenever an account is adopted, signed out or dropped, so that
    // work begun for an earlier one changes nothing.
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    boost::system::error_code lastError_;
    std::map<std::string, openPermission, std::less<>> permissions_;
    consoleWriter console_;

    std::mutex saveMu_;     // one save at a time, each of the latest state; taken before mu_
    std::mutex refreshMu_;  // one renewal at a time; taken before saveMu_ and mu_

    // Last: stopped and joined first, while the rest still stands.
    static constexpr int accountThreads = 4;  // a sign-in's polling, and joins and renewals beside it
    std::once_flag poolStarted_;
    std::optional<asio::thread_pool> pool_;
};

// Installs the account's login and join into the relay's fields.
void installAccount(relayService& relays, accountService& account);

}  // namespace quayline
