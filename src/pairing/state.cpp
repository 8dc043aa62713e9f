#include "pairing/state.hpp"

#include "base/error.hpp"
#include "pairing/code.hpp"
#include "pairing/token.hpp"

#include <chrono>

namespace quayline {
namespace {

// Pairing stops growing the set here; already paired websites may re-pair.
constexpr std::size_t maxPairedWebsites = 32;
constexpr std::size_t codeLength = 6;
// How long a stop waits for a saved token to reach its page: writing the
// answer takes a moment, but a stalled loop must not keep the process alive.
constexpr auto tokenSendingWait = std::chrono::seconds(2);

// Constant time: every byte pair is looked at whatever the first difference.
bool codesMatch(std::string_view submitted, std::string_view expected) {
    return submitted.size() == codeLength && expected.size() == codeLength && constantTimeEqual(submitted, expected);
}

}  // namespace

void pairingState::restore(std::filesystem::path file, pairingSet saved) {
    std::scoped_lock lock(mu_);
    file_ = std::move(file);
    pairings_ = std::move(saved);
}

void pairingState::setFile(std::filesystem::path file) {
    std::scoped_lock lock(mu_);
    file_ = std::move(file);
}

void pairingState::setPairings(pairingSet set) {
    std::scoped_lock lock(mu_);
    pairings_ = std::move(set);
}

void pairingState::addPairing(const std::string& origin, const std::string& token) {
    std::scoped_lock lock(mu_);
    pairings_[origin] = token;
}

void pairingState::forget(std::string_view origin) {
    std::scoped_lock lock(mu_);
    if (auto it = pairings_.find(origin); it != pairings_.end()) pairings_.erase(it);
}

void pairingState::openCode(std::string code, deadline expires) {
    std::scoped_lock lock(mu_);
    code_ = std::move(code);
    codeExpires_ = expires;
    codeAttempts_ = 0;
}

void pairingState::setClock(deadline (*now)()) {
    std::scoped_lock lock(mu_);
    now_ = now;
}

pairingSet pairingState::pairings() const {
    std::scoped_lock lock(mu_);
    return pairings_;
}

deadline pairingState::codeExpires() const {
    std::scoped_lock lock(mu_);
    return codeExpires_;
}

std::int64_t pairingState::codeAttempts() const {
    std::scoped_lock lock(mu_);
    return codeAttempts_;
}

bool pairingState::authorized(std::string_view origin, std::string_view token) const {
    std::scoped_lock lock(mu_);
    return authorizedLocked(origin, token);
}

std::optional<bool> pairingState::authorizedAtOnce(std::string_view origin, std::string_view token) const {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return authorizedLocked(origin, token);
}

bool pairingState::authorizedLocked(std::string_view origin, std::string_view token) const {
    auto it = pairings_.find(origin);
    if (it == pairings_.end() || it->second.empty()) return false;  // an empty token never authorizes
    return constantTimeEqual(token, it->second);
}

void pairingState::holdForExit() {
    mu_.lock();  // never unlocked: the process ends next
    std::unique_lock sending(sendingMu_);
    tokenSent_.wait_for(sending, tokenSendingWait, [this] { return tokensOwed_ == 0; });
}

void pairingState::tokenSent() {
    {
        std::scoped_lock sending(sendingMu_);
        --tokensOwed_;
        pending_.reset();
    }
    tokenSent_.notify_all();
}

std::optional<pairingState::pendingPairing> pairingState::pending() const {
    std::scoped_lock sending(sendingMu_);
    return pending_;
}

std::variant<std::string, pairingRefusal> pairingState::pair(std::string_view submitted, std::string_view origin) {
    std::scoped_lock lock(mu_);
    // At the very instant of expiry the code is still in time.
    if (code_.empty() || now_() > codeExpires_ || codeAttempts_ >= maxCodeAttempts) return pairingRefusal::expired;

    // Every request that finds the code open uses an attempt, whatever follows.
    ++codeAttempts_;
    if (!codesMatch(submitted, code_)) return pairingRefusal::wrongCode;

    std::string website(origin);
    if (pairings_.size() >= maxPairedWebsites && !pairings_.contains(website)) return pairingRefusal::limit;

    auto token = randomToken();
    if (!token) return pairingRefusal::saveFailed;

    // The live set is replaced, never changed in place: a failed save leaves
    // it, and the code, as they were.
    pairingSet updated = pairings_;
    updated[website] = *token;
    {
        std::scoped_lock sending(sendingMu_);
        pending_ = pendingPairing{website, false};
    }
    auto ec = savePairings(file_, updated);
    std::scoped_lock sending(sendingMu_);
    if (ec) {
        pending_.reset();
        return ec == errc::pairing_file_full ? pairingRefusal::fileFull : pairingRefusal::saveFailed;
    }
    pairings_ = std::move(updated);
    code_.clear();
    ++tokensOwed_;
    pending_->saved = true;
    return *std::move(token);
}

}  // namespace quayline
