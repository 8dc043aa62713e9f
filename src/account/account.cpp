#include "account/account.hpp"

#include "base/error.hpp"
#include "log/log.hpp"
#include "loops/off_loop.hpp"
#include "pairing/code.hpp"
#include "pairing/token.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace quayline {
namespace {

using boost::system::error_code;

// A Minecraft access token lives a day; one this close to its end is renewed
// first, so that a join made with it does not fail half-way.
constexpr auto renewalMargin = std::chrono::minutes(10);
// Microsoft's answer to slow_down: five seconds more between polls.
constexpr auto slowDownStep = std::chrono::seconds(5);

long long minutesOf(std::chrono::seconds s) {
    return static_cast<long long>(std::chrono::ceil<std::chrono::minutes>(s).count());
}

void writeToStandardOutput(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);  // also when standard output is a file or a pipe
}

}  // namespace

std::string accountProblemText(const error_code& ec) {
    if (ec.category() != category()) return "Minecraft sign-in failed: " + ec.message();
    switch (static_cast<errc>(ec.value())) {
    case errc::online_play_unavailable:
        return "Online play is not available in this build of Quayline: it was built without a Microsoft "
               "application id. Offline servers work as before.";
    case errc::account_signed_out: return "No Minecraft account is signed in: run quayline -signin.";
    case errc::sign_in_declined: return "Minecraft sign-in declined at Microsoft's page: nothing was saved.";
    case errc::sign_in_expired:
        return "Minecraft sign-in code expired before the sign-in was finished: start the sign-in again.";
    case errc::sign_in_no_game:
        return "This Microsoft account does not own Minecraft: Java Edition, so it cannot join online servers.";
    case errc::sign_in_no_profile:
        return "This Microsoft account owns Minecraft but has no profile yet: start the game's launcher once and "
               "choose a name, then sign in again.";
    case errc::sign_in_child_account:
        return "Xbox Live refused this child account: an adult must add it to a Microsoft family group and allow "
               "it to play online, then sign in again.";
    case errc::sign_in_no_xbox_account:
        return "This Microsoft account has no Xbox profile yet: sign in once at https://www.xbox.com to create one, "
               "then sign in again.";
    case errc::sign_in_xbox_refused:
        return "Xbox Live refused this account (it may not be available in the account's country, or need an age "
               "check): sign in at https://www.xbox.com to see why.";
    case errc::sign_in_app_not_allowed:
        return "The Minecraft services do not yet accept this build's Microsoft application id (the game's "
               "publisher has not approved it): online play cannot work in this build until they do.";
    case errc::sign_in_revoked:
        return "Microsoft no longer accepts the saved Minecraft sign-in (password changed or access removed): "
               "signed out; sign in again.";
    case errc::sign_in_rate_limited:
        return "The Minecraft services are refusing requests for now (too many): try again in a few minutes.";
    case errc::sign_in_service_error:
        return "A Microsoft, Xbox Live or Minecraft service did not answer as expected: try again later.";
    case errc::sign_in_cancelled: return "Minecraft sign-in stopped before it was finished.";
    case errc::account_save_failed: return "Cannot save the Minecraft account file: the sign-in was not kept.";
    default: return "Minecraft account: " + ec.message();
    }
}

accountService::accountService() : console_(writeToStandardOutput) {}

accountService::~accountService() {
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
        ++generation_;
    }
    wake_.notify_all();
    if (pool_) pool_->join();
}

asio::any_io_executor accountService::executor() {
    std::call_once(poolStarted_, [this] { pool_.emplace(accountThreads); });
    return pool_->get_executor();
}

void accountService::configure(std::string clientId, std::filesystem::path file, std::optional<savedAccount> saved) {
    std::scoped_lock lock(mu_);
    clientId_ = std::move(clientId);
    file_ = std::move(file);
    account_.reset();
    if (saved) account_ = signedIn{*std::move(saved), {}, {}};
    ++generation_;
}

void accountService::setConsole(consoleWriter console) {
    std::scoped_lock lock(mu_);
    console_ = std::move(console);
}

void accountService::say(const std::string& line) const { console_(line); }

accountView accountService::view(std::string_view origin) const {
    std::scoped_lock lock(mu_);
    return viewLocked(origin);
}

accountView accountService::viewLocked(std::string_view origin) const {
    accountView view;
    if (clientId_.empty()) return view;
    if (account_) {
        if (account_->saved.allowed.contains(origin)) {
            view.phase = accountPhase::ready;
            view.profile = account_->saved.profile;
        } else {
            view.phase = accountPhase::notAllowed;
            auto open = permissions_.find(origin);
            view.permissionAsked = open != permissions_.end() && open->second.expires > steadyClock::now();
        }
        return view;
    }
    if (signIn_ || signInStarting_) {
        view.phase = accountPhase::signingIn;
        if (signIn_ && signIn_->askedBy.contains(origin)) {
            view.verificationUri = signIn_->grant.verificationUri;
            view.userCode = signIn_->grant.userCode;
            view.expiresIn = std::chrono::ceil<std::chrono::seconds>(
                std::max(signIn_->expires - steadyClock::now(), steadyClock::duration::zero()));
        }
        return view;
    }
    view.phase = accountPhase::signedOut;
    view.lastError = lastError_;
    return view;
}

result<deviceCodeGrant> accountService::openSignIn(std::uint64_t& generation) {
    std::string clientId;
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty()) return make_error_code(errc::online_play_unavailable);
        signInStarting_ = true;
        lastError_ = {};
        clientId = clientId_;
    }
    auto grant = requestDeviceCode(clientId);
    std::scoped_lock lock(mu_);
    signInStarting_ = false;
    if (!grant) {
        lastError_ = grant.error();
        return grant.error();
    }
    generation = ++generation_;
    signIn_ = signInRun{*grant, steadyClock::now() + grant->lifetime, {}};
    return grant;
}

result<accountView> accountService::startSignIn(std::string_view origin) {
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty()) return make_error_code(errc::online_play_unavailable);
        if (account_) return viewLocked(origin);
        if (signIn_) {
            signIn_->askedBy.emplace(origin);
            return viewLocked(origin);
        }
        if (signInStarting_) return viewLocked(origin);
    }
    std::uint64_t generation = 0;
    auto grant = openSignIn(generation);
    if (!grant) {
        say(accountProblemText(grant.error()));
        return grant.error();
    }
    say("A website (" + std::string(origin) + ") asks to sign in to Minecraft. To sign in, open " +
        grant->verificationUri + " and enter " + grant->userCode + " (valid for " +
        std::to_string(minutesOf(grant->lifetime)) + " minutes).");
    std::scoped_lock lock(mu_);
    if (signIn_) signIn_->askedBy.emplace(origin);
    // The polling goes on, on the account's threads, after the page has its code.
    asio::post(executor(), [this, grant = *grant, generation] {
        auto profile = completeSignIn(grant, generation);
        if (profile) say("Signed in to Minecraft as " + profile->name + ".");
        else if (profile.error() != errc::sign_in_cancelled) say(accountProblemText(profile.error()));
    });
    return viewLocked(origin);
}

result<minecraftProfile> accountService::signInHere(const std::function<void(const deviceCodeGrant&)>& show) {
    std::uint64_t generation = 0;
    auto grant = openSignIn(generation);
    if (!grant) return grant.error();
    show(*grant);
    return completeSignIn(*grant, generation);
}

bool accountService::pause(steadyClock::duration wait, std::uint64_t generation) {
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, wait, [&] { return generation_ != generation; });
    return generation_ == generation;
}

result<minecraftProfile> accountService::completeSignIn(const deviceCodeGrant& grant, std::uint64_t generation) {
    const deadline expires = steadyClock::now() + grant.lifetime;
    std::chrono::seconds interval = grant.interval;
    std::string clientId;
    {
        std::scoped_lock lock(mu_);
        clientId = clientId_;
    }
    for (;;) {
        if (!pause(interval, generation)) return make_error_code(errc::sign_in_cancelled);
        if (steadyClock::now() >= expires) {
            endSignIn(generation, errc::sign_in_expired);
            return make_error_code(errc::sign_in_expired);
        }
        auto polled = pollDeviceCode(clientId, grant.deviceCode);
        if (!polled) {
            endSignIn(generation, polled.error());
            return polled.error();
        }
        if (const auto* wait = std::get_if<pollWait>(&*polled)) {
            if (*wait == pollWait::slowDown) interval += slowDownStep;
            continue;
        }
        auto profile = adopt(std::get<microsoftTokens>(*polled), generation);
        if (!profile) endSignIn(generation, profile.error());
        return profile;
    }
}

result<minecraftProfile> accountService::adopt(const microsoftTokens& tokens, std::uint64_t generation) {
    auto minecraft = minecraftTokenFor(tokens.accessToken);
    if (!minecraft) return minecraft.error();
    auto profile = minecraftProfileFor(minecraft->accessToken);
    if (!profile) return profile.error();

    std::scoped_lock saving(saveMu_);
    {
        std::scoped_lock lock(mu_);
        if (generation_ != generation) return make_error_code(errc::sign_in_cancelled);
        // The same player keeps the websites allowed before; another starts with none.
        originSet allowed;
        if (account_ && account_->saved.profile.id == profile->id) allowed = account_->saved.allowed;
        account_ = signedIn{{tokens.refreshToken, *profile, std::move(allowed)},
                            minecraft->accessToken,
                            steadyClock::now() + minecraft->lifetime};
        signIn_.reset();
        permissions_.clear();
        lastError_ = {};
    }
    // The saving lock is still held: no other save can come between.
    std::optional<savedAccount> snapshot;
    std::filesystem::path file;
    {
        std::scoped_lock lock(mu_);
        snapshot = account_ ? std::optional(account_->saved) : std::nullopt;
        file = file_;
    }
    if (!file.empty() && snapshot) {
        if (auto ec = saveAccount(file, *snapshot)) {
            logLine("[account] cannot save the account file: " + ec.message());
            std::scoped_lock lock(mu_);
            account_.reset();
            ++generation_;
            return make_error_code(errc::account_save_failed);
        }
    }
    return *profile;
}

void accountService::endSignIn(std::uint64_t generation, const error_code& ec) {
    std::scoped_lock lock(mu_);
    if (generation_ != generation) return;
    signIn_.reset();
    lastError_ = ec;
}

error_code accountService::persist() {
    std::scoped_lock saving(saveMu_);
    std::optional<savedAccount> snapshot;
    std::filesystem::path file;
    {
        std::scoped_lock lock(mu_);
        if (account_) snapshot = account_->saved;
        file = file_;
    }
    if (file.empty()) return {};
    error_code ec = snapshot ? saveAccount(file, *snapshot) : removeAccount(file);
    if (ec) logLine("[account] cannot save the account file: " + ec.message());
    return ec;
}

result<accountView> accountService::askPermission(std::string_view origin) {
    auto code = drawPairingCode();
    if (!code) return code.error();
    std::string name;
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty()) return make_error_code(errc::online_play_unavailable);
        if (!account_) return make_error_code(errc::account_signed_out);
        if (account_->saved.allowed.contains(origin)) return viewLocked(origin);
        const deadline now = steadyClock::now();
        std::erase_if(permissions_, [&](const auto& entry) { return entry.second.expires <= now; });
        permissions_.insert_or_assign(std::string(origin), openPermission{*code, now + permissionCodeLifetime, 0});
        name = account_->saved.profile.name;
    }
    say("The website " + std::string(origin) + " asks to use your Minecraft account " + name +
        ". To allow it, enter this code on that website: " + *code + " (valid for " +
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(permissionCodeLifetime).count()) +
        " minutes). If you did not ask for this, do nothing.");
    return view(origin);
}

result<accountView> accountService::grantPermission(std::string_view origin, std::string_view code) {
    std::uint64_t generation = 0;
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty()) return make_error_code(errc::online_play_unavailable);
        if (!account_) return make_error_code(errc::account_signed_out);
        if (account_->saved.allowed.contains(origin)) return viewLocked(origin);
        auto open = permissions_.find(origin);
        if (open == permissions_.end() || open->second.expires <= steadyClock::now() ||
            open->second.attempts >= maxPermissionAttempts) {
            if (open != permissions_.end()) permissions_.erase(open);
            return make_error_code(errc::permission_expired);
        }
        ++open->second.attempts;
        if (code.size() != open->second.code.size() || !constantTimeEqual(code, open->second.code))
            return make_error_code(errc::invalid_permission_code);
        permissions_.erase(open);
        account_->saved.allowed.emplace(origin);
        generation = generation_;
    }
    if (persist()) {
        std::scoped_lock lock(mu_);
        if (account_ && generation_ == generation) {
            auto allowed = account_->saved.allowed.find(origin);
            if (allowed != account_->saved.allowed.end()) account_->saved.allowed.erase(allowed);
        }
        return make_error_code(errc::account_save_failed);
    }
    say("Allowed " + std::string(origin) + " to use your Minecraft account.");
    return view(origin);
}

bool accountService::freshLocked() const {
    return account_ && !account_->accessToken.empty() && account_->accessExpires - steadyClock::now() > renewalMargin;
}

accountLogin accountService::loginLocked() const {
    return {account_->saved.profile.name, account_->saved.profile.id, account_->accessToken};
}

result<accountLogin> accountService::login(std::string_view origin) {
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty()) return make_error_code(errc::online_play_unavailable);
        if (!account_) return make_error_code(errc::account_signed_out);
        if (!account_->saved.allowed.contains(origin)) return make_error_code(errc::account_not_allowed);
        if (freshLocked()) return loginLocked();
    }
    return renew();
}

void accountService::renewInBackground() {
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty() || !account_) return;
    }
    asio::post(executor(), [this] { renew(); });
}

result<accountLogin> accountService::renew() {
    std::scoped_lock renewing(refreshMu_);
    std::string clientId;
    std::string refreshToken;
    std::uint64_t generation = 0;
    {
        std::scoped_lock lock(mu_);
        if (clientId_.empty()) return make_error_code(errc::online_play_unavailable);
        if (!account_) return make_error_code(errc::account_signed_out);
        if (freshLocked()) return loginLocked();  // renewed while this call waited
        clientId = clientId_;
        refreshToken = account_->saved.refreshToken;
        generation = generation_;
    }
    auto tokens = refreshMicrosoftTokens(clientId, refreshToken);
    if (!tokens && tokens.error() == errc::sign_in_revoked) {
        bool dropped = false;
        {
            std::scoped_lock lock(mu_);
            if (generation_ == generation) {
                account_.reset();
                permissions_.clear();
                lastError_ = tokens.error();
                ++generation_;
                dropped = true;
            }
        }
        if (dropped) {
            say(accountProblemText(tokens.error()));
            persist();
        }
        return make_error_code(errc::account_signed_out);
    }
    if (!tokens) return tokens.error();
    auto minecraft = minecraftTokenFor(tokens->accessToken);
    if (!minecraft) return minecraft.error();
    auto profile = minecraftProfileFor(minecraft->accessToken);
    if (!profile) return profile.error();

    accountLogin fresh;
    bool changed = false;
    {
        std::scoped_lock lock(mu_);
        if (generation_ != generation || !account_) return make_error_code(errc::account_signed_out);
        changed = account_->saved.refreshToken != tokens->refreshToken || account_->saved.profile.name != profile->name;
        account_->saved.refreshToken = tokens->refreshToken;
        account_->saved.profile.name = profile->name;
        account_->accessToken = minecraft->accessToken;
        account_->accessExpires = steadyClock::now() + minecraft->lifetime;
        fresh = loginLocked();
    }
    // Microsoft may have replaced the refresh token: the next start needs the new one.
    if (changed) persist();
    return fresh;
}

error_code accountService::join(const accountLogin& account, std::string_view serverHash) {
    auto outcome = joinSession(account.accessToken, account.id, serverHash);
    if (outcome.tokenRejected) {
        std::scoped_lock lock(mu_);
        if (account_ && account_->accessToken == account.accessToken) account_->accessToken.clear();
    }
    return outcome.ec;
}

namespace {

asio::awaitable<result<accountLogin>> loginOffLoop(accountService& account, std::string origin) {
    auto work = [&account, &origin] { return account.login(origin); };
    result<accountLogin> outcome = co_await offLoop(account.executor(), work);
    co_return outcome;
}

asio::awaitable<error_code> joinOffLoop(accountService& account, accountLogin login, std::string serverHash) {
    auto work = [&account, &login, &serverHash] { return account.join(login, serverHash); };
    error_code outcome = co_await offLoop(account.executor(), work);
    co_return outcome;
}

}  // namespace

void installAccount(relayService& relays, accountService& account) {
    relays.account = [&account](std::string origin) { return loginOffLoop(account, std::move(origin)); };
    relays.join = [&account](accountLogin login, std::string serverHash) {
        return joinOffLoop(account, std::move(login), std::move(serverHash));
    };
}

}  // namespace quayline
