#pragma once
// The pairings and this run's pairing code, shared by every request. The
// mutex stays inside: requests see only whole operations.
#include "base/prelude.hpp"
#include "pairing/store.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quayline {

// Why a pairing attempt changed nothing.
enum class pairingRefusal { expired, wrongCode, limit, fileFull, saveFailed };

class pairingState {
public:
    // Start-up, and tests.
    void restore(std::filesystem::path file, pairingSet saved);
    void setFile(std::filesystem::path file);
    void setPairings(pairingSet set);
    void addPairing(const std::string& origin, const std::string& token);
    void forget(std::string_view origin);
    // Opens a fresh code with all its attempts.
    void openCode(std::string code, deadline expires);
    // The clock the code's expiry is judged by, so that a test can stand
    // exactly at the expiry.
    void setClock(deadline (*now)());

    pairingSet pairings() const;
    deadline codeExpires() const;
    std::int64_t codeAttempts() const;

    // Whether `token` is the one paired with `origin`; constant time for
    // tokens of equal length. Waits for a pairing save under way.
    bool authorized(std::string_view origin, std::string_view token) const;
    // The same without waiting: nothing while a pairing save (or anything
    // else) holds the state.
    std::optional<bool> authorizedAtOnce(std::string_view origin, std::string_view token) const;

    // Trades the code for a new token for `origin`, saved in the file before
    // it counts. Returns the token, or why nothing changed. The save waits
    // for the disk, with the state held: call it off the event loops. A token
    // returned is owed to its page until tokenSent().
    std::variant<std::string, pairingRefusal> pair(std::string_view submitted, std::string_view origin);
    void tokenSent();

    // The pairing that a stop now would cut short: its website, and whether
    // its save is done (then only its token is still to be sent). Never waits
    // for the state.
    struct pendingPairing {
        std::string website;
        bool saved = false;
    };
    std::optional<pendingPairing> pending() const;

    // Waits for a pairing save in progress to end and keeps any other from
    // starting, for good, then waits a short while at most for the token it
    // saved to be sent: after it the process may end at any moment without
    // leaving the pairing file, or a temporary file beside it, half-written,
    // and as a rule without leaving a page paired that never got its token.
    void holdForExit();

private:
    bool authorizedLocked(std::string_view origin, std::string_view token) const;

    mutable std::mutex mu_;
    pairingSet pairings_;
    std::filesystem::path file_;
    std::string code_;  // six digits; empty once used
    deadline codeExpires_{};
    std::int64_t codeAttempts_ = 0;
    deadline (*now_)() = &steadyClock::now;

    // Taken after mu_ when both are.
    mutable std::mutex sendingMu_;
    std::condition_variable tokenSent_;
    int tokensOwed_ = 0;
    std::optional<pendingPairing> pending_;
};

}  // namespace quayline
