#include "account/services.hpp"

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "platform/https.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quayline {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// The services, fixed: no page and no setting can point the account elsewhere.
constexpr char microsoftHost[] = "login.microsoftonline.com";
constexpr char deviceCodeTarget[] = "/consumers/oauth2/v2.0/devicecode";
constexpr char tokenTarget[] = "/consumers/oauth2/v2.0/token";
constexpr char microsoftScope[] = "XboxLive.signin offline_access";
constexpr char xboxUserHost[] = "user.auth.xboxlive.com";
constexpr char xstsHost[] = "xsts.auth.xboxlive.com";
constexpr char minecraftHost[] = "api.minecraftservices.com";
constexpr char sessionHost[] = "sessionserver.mojang.com";

constexpr char formType[] = "application/x-www-form-urlencoded";
constexpr char jsonType[] = "application/json";

// Tokens go back into header lines and request bodies: visible ASCII only,
// and no longer than any these services issue (a few kilobytes).
constexpr std::size_t maxTokenBytes = std::size_t{16} * 1024;
// Microsoft's device codes live 15 minutes and ask for a poll every 5 seconds.
constexpr std::chrono::seconds maxCodeLifetime{3600};
constexpr std::chrono::seconds minPollInterval{1};
constexpr std::chrono::seconds maxPollInterval{60};
constexpr std::chrono::seconds defaultPollInterval{5};
// Xbox Live's refusals of a user (XErr in the XSTS answer).
constexpr std::int64_t xboxNoAccount = 2148916233;
constexpr std::int64_t xboxChildAccount = 2148916238;

std::string formValue(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += formValue(name);
        body += '=';
        body += formValue(value);
    }
    return body;
}

bool visibleAscii(std::string_view text, std::size_t maxBytes) {
    return !text.empty() && text.size() <= maxBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// An error name as a service spells it (invalid_grant,
// InsufficientPrivilegesException), for the log; anything else is left out.
std::string loggableName(std::string_view name) {
    constexpr std::size_t maxNameBytes = 48;
    bool plain = name.size() <= maxNameBytes && std::all_of(name.begin(), name.end(), [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                 });
    return plain ? std::string(name) : std::string();
}

void logRefusal(std::string_view host, unsigned status, std::string_view detail = {}) {
    std::string line = "[account] " + std::string(host) + " answered " + std::to_string(status);
    if (!detail.empty()) line += " (" + std::string(detail) + ")";
    logLine(line);
}

void logTransportFailure(std::string_view host, const error_code& ec) {
    logLine("[account] " + std::string(host) + " did not answer: " + ec.message());
}

// One exchange; a transport failure or an oversized answer is a service error.
result<platform::httpsAnswer> call(platform::httpsRequest request) {
    auto answer = platform::httpsExchange(request, steadyClock::now() + serviceCallTime, maxServiceAnswerBytes);
    if (!answer) {
        logTransportFailure(request.host, answer.error());
        return make_error_code(errc::sign_in_service_error);
    }
    return answer;
}

result<platform::httpsAnswer> postForm(const char* host, const char* target, std::string body) {
    return call({host, target, "POST", formType, std::move(body), {}});
}

result<platform::httpsAnswer> postJson(const char* host, const char* target, const json::value& body,
                                       std::string authorization = {}) {
    return call({host, target, "POST", jsonType, jsonText(body), std::move(authorization)});
}

std::optional<json::object> objectOf(std::string_view body) {
    error_code ec;
    json::value value = json::parse(body, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.get_object());
}

std::string_view stringField(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    if (!value || !value->is_string()) return {};
    return value->get_string();
}

std::optional<std::int64_t> integerField(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    return std::nullopt;
}

error_code outOfShape(std::string_view host, unsigned status) {
    logRefusal(host, status, "unexpected answer");
    return errc::sign_in_service_error;
}

// A refusal that names no cause of its own.
error_code refused(std::string_view host, const platform::httpsAnswer& answer) {
    auto body = objectOf(answer.body);
    logRefusal(host, answer.status, body ? loggableName(stringField(*body, "error")) : "");
    if (answer.status == 429) return errc::sign_in_rate_limited;
    return errc::sign_in_service_error;
}

result<microsoftTokens> microsoftTokensOf(const platform::httpsAnswer& answer) {
    auto body = objectOf(answer.body);
    if (!body) return outOfShape(microsoftHost, answer.status);
    microsoftTokens tokens{std::string(stringField(*body, "access_token")),
                           std::string(stringField(*body, "refresh_token"))};
    if (!visibleAscii(tokens.accessToken, maxTokenBytes) || !visibleAscii(tokens.refreshToken, maxTokenBytes))
        return outOfShape(microsoftHost, answer.status);
    return tokens;
}

struct xboxToken {
    std::string token;
    std::string userHash;
};

result<xboxToken> xboxTokenOf(std::string_view host, const platform::httpsAnswer& answer) {
    auto body = objectOf(answer.body);
    if (!body) return outOfShape(host, answer.status);
    xboxToken out{std::string(stringField(*body, "Token")), {}};
    const json::value* claims = body->if_contains("DisplayClaims");
    const json::value* users = claims && claims->is_object() ? claims->get_object().if_contains("xui") : nullptr;
    if (users && users->is_array() && !users->get_array().empty() && users->get_array()[0].is_object())
        out.userHash = stringField(users->get_array()[0].get_object(), "uhs");
    if (!visibleAscii(out.token, maxTokenBytes) || !visibleAscii(out.userHash, maxTokenBytes))
        return outOfShape(host, answer.status);
    return out;
}

result<xboxToken> xboxUserToken(std::string_view microsoftAccessToken) {
    json::object properties{
        {"AuthMethod", "RPS"}, {"SiteName", xboxUserHost}, {"RpsTicket", "d=" + std::string(microsoftAccessToken)}};
    json::object body{{"Properties", properties}, {"RelyingParty", "http://auth.xboxlive.com"}, {"TokenType", "JWT"}};
    auto answer = postJson(xboxUserHost, "/user/authenticate", body);
    if (!answer) return answer.error();
    if (answer->status != 200) return refused(xboxUserHost, *answer);
    return xboxTokenOf(xboxUserHost, *answer);
}

result<xboxToken> xstsToken(const xboxToken& user) {
    json::object properties{{"SandboxId", "RETAIL"}, {"UserTokens", json::array{json::string(user.token)}}};
    json::object body{
        {"Properties", properties}, {"RelyingParty", "rp://api.minecraftservices.com/"}, {"TokenType", "JWT"}};
    auto answer = postJson(xstsHost, "/xsts/authorize", body);
    if (!answer) return answer.error();
    if (answer->status == 401) {
        // Xbox Live refuses this user, and says why in XErr.
        auto refusal = objectOf(answer->body);
        // A plain value and a flag rather than an optional: GCC 12 at -O1 (the
        // ThreadSanitizer build) warns that a compared optional may be uninitialized.
        std::int64_t reason = 0;
        bool hasReason = false;
        if (refusal) {
            if (auto field = integerField(*refusal, "XErr")) {
                reason = *field;
                hasReason = true;
            }
        }
        logRefusal(xstsHost, answer->status, hasReason ? "XErr " + std::to_string(reason) : "");
        if (!hasReason) return make_error_code(errc::sign_in_service_error);
        if (reason == xboxNoAccount) return make_error_code(errc::sign_in_no_xbox_account);
        if (reason == xboxChildAccount) return make_error_code(errc::sign_in_child_account);
        return make_error_code(errc::sign_in_xbox_refused);
    }
    if (answer->status != 200) return refused(xstsHost, *answer);
    return xboxTokenOf(xstsHost, *answer);
}

bool ownsGame(std::string_view minecraftAccessToken) {
    auto answer =
        call({minecraftHost, "/entitlements/mcstore", "GET", {}, {}, "Bearer " + std::string(minecraftAccessToken)});
    if (!answer || answer->status != 200) return false;
    auto body = objectOf(answer->body);
    const json::value* items = body ? body->if_contains("items") : nullptr;
    if (!items || !items->is_array()) return false;
    for (const auto& item : items->get_array()) {
        if (!item.is_object()) continue;
        auto name = stringField(item.get_object(), "name");
        if (name == "game_minecraft" || name == "product_minecraft") return true;
    }
    return false;
}

bool profileIdShape(std::string_view id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The game's names: 1 to 16 letters, digits and underscores (older accounts
// may be shorter); anything else is not shown on the console or to a page.
bool profileNameShape(std::string_view name) {
    constexpr std::size_t maxNameBytes = 16;
    return !name.empty() && name.size() <= maxNameBytes && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

result<deviceCodeGrant> requestDeviceCode(std::string_view clientId) {
    auto answer = postForm(microsoftHost, deviceCodeTarget, form({{"client_id", clientId}, {"scope", microsoftScope}}));
    if (!answer) return answer.error();
    if (answer->status != 200) return refused(microsoftHost, *answer);
    auto body = objectOf(answer->body);
    if (!body) return outOfShape(microsoftHost, answer->status);
    deviceCodeGrant grant{std::string(stringField(*body, "device_code")),
                          std::string(stringField(*body, "user_code")),
                          std::string(stringField(*body, "verification_uri")),
                          {},
                          defaultPollInterval};
    auto lifetime = integerField(*body, "expires_in");
    auto interval = integerField(*body, "interval");
    constexpr std::size_t maxShownBytes = 200;
    if (!visibleAscii(grant.deviceCode, maxTokenBytes) || !visibleAscii(grant.userCode, 32) ||
        !visibleAscii(grant.verificationUri, maxShownBytes) || !grant.verificationUri.starts_with("https://") ||
        !lifetime || *lifetime <= 0)
        return outOfShape(microsoftHost, answer->status);
    grant.lifetime = std::min(std::chrono::seconds(*lifetime), maxCodeLifetime);
    if (interval) grant.interval = std::clamp(std::chrono::seconds(*interval), minPollInterval, maxPollInterval);
    return grant;
}

result<std::variant<microsoftTokens, pollWait>> pollDeviceCode(std::string_view clientId, std::string_view deviceCode) {
    auto answer = postForm(microsoftHost, tokenTarget,
                           form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                 {"client_id", clientId},
                                 {"device_code", deviceCode}}));
    if (!answer) return answer.error();
    if (answer->status == 200) {
        auto tokens = microsoftTokensOf(*answer);
        if (!tokens) return tokens.error();
        return *std::move(tokens);
    }
    auto body = objectOf(answer->body);
    std::string_view error = body ? stringField(*body, "error") : std::string_view();
    if (answer->status == 400) {
        if (error == "authorization_pending") return pollWait::pending;
        if (error == "slow_down") return pollWait::slowDown;
        logRefusal(microsoftHost, answer->status, loggableName(error));
        if (error == "authorization_declined" || error == "access_denied")
            return make_error_code(errc::sign_in_declined);
        if (error == "expired_token" || error == "code_expired") return make_error_code(errc::sign_in_expired);
        return make_error_code(errc::sign_in_service_error);
    }
    return refused(microsoftHost, *answer);
}

result<microsoftTokens> refreshMicrosoftTokens(std::string_view clientId, std::string_view refreshToken) {
    auto answer = postForm(microsoftHost, tokenTarget,
                           form({{"grant_type", "refresh_token"},
                                 {"client_id", clientId},
                                 {"refresh_token", refreshToken},
                                 {"scope", microsoftScope}}));
    if (!answer) return answer.error();
    if (answer->status == 200) return microsoftTokensOf(*answer);
    auto body = objectOf(answer->body);
    std::string_view error = body ? stringField(*body, "error") : std::string_view();
    if (answer->status == 400 && (error == "invalid_grant" || error == "interaction_required")) {
        logRefusal(microsoftHost, answer->status, loggableName(error));
        return make_error_code(errc::sign_in_revoked);
    }
    return refused(microsoftHost, *answer);
}

result<minecraftToken> minecraftTokenFor(std::string_view microsoftAccessToken) {
    auto user = xboxUserToken(microsoftAccessToken);
    if (!user) return user.error();
    auto xsts = xstsToken(*user);
    if (!xsts) return xsts.error();

    json::object body{{"identityToken", "XBL3.0 x=" + xsts->userHash + ";" + xsts->token}};
    auto answer = postJson(minecraftHost, "/authentication/login_with_xbox", body);
    if (!answer) return answer.error();
    if (answer->status == 403) {
        // The game's publisher answers so until it has allowed this application id.
        logRefusal(minecraftHost, answer->status);
        return make_error_code(errc::sign_in_app_not_allowed);
    }
    if (answer->status != 200) return refused(minecraftHost, *answer);
    auto login = objectOf(answer->body);
    if (!login) return outOfShape(minecraftHost, answer->status);
    minecraftToken token{std::string(stringField(*login, "access_token")), {}};
    auto lifetime = integerField(*login, "expires_in");
    if (!visibleAscii(token.accessToken, maxTokenBytes) || !lifetime || *lifetime <= 0)
        return outOfShape(minecraftHost, answer->status);
    token.lifetime = std::chrono::seconds(*lifetime);
    return token;
}

result<minecraftProfile> minecraftProfileFor(std::string_view minecraftAccessToken) {
    auto answer =
        call({minecraftHost, "/minecraft/profile", "GET", {}, {}, "Bearer " + std::string(minecraftAccessToken)});
    if (!answer) return answer.error();
    if (answer->status == 404) {
        logRefusal(minecraftHost, answer->status);
        if (ownsGame(minecraftAccessToken)) return make_error_code(errc::sign_in_no_profile);
        return make_error_code(errc::sign_in_no_game);
    }
    if (answer->status != 200) return refused(minecraftHost, *answer);
    auto body = objectOf(answer->body);
    if (!body) return outOfShape(minecraftHost, answer->status);
    minecraftProfile profile{std::string(stringField(*body, "name")), lowerAscii(stringField(*body, "id"))};
    if (!profileNameShape(profile.name) || !profileIdShape(profile.id))
        return outOfShape(minecraftHost, answer->status);
    return profile;
}

joinOutcome joinSession(std::string_view minecraftAccessToken, std::string_view profileId,
                        std::string_view serverHash) {
    json::object body{{"accessToken", minecraftAccessToken}, {"selectedProfile", profileId}, {"serverId", serverHash}};
    auto answer =
        platform::httpsExchange({sessionHost, "/session/minecraft/join", "POST", jsonType, jsonText(body), {}},
                                steadyClock::now() + serviceCallTime, maxServiceAnswerBytes);
    if (!answer) {
        logTransportFailure(sessionHost, answer.error());
        return {errc::session_unavailable};
    }
    if (answer->status >= 200 && answer->status < 300) return {};
    auto refusal = objectOf(answer->body);
    std::string_view error = refusal ? stringField(*refusal, "error") : std::string_view();
    logRefusal(sessionHost, answer->status, loggableName(error));
    if (answer->status == 429) return {errc::session_rate_limited};
    if (error == "InsufficientPrivilegesException") return {errc::session_multiplayer_disabled};
    if (error == "UserBannedException") return {errc::session_banned};
    if (answer->status == 403 || answer->status == 401) return {errc::session_unavailable, true};
    return {errc::session_unavailable};
}

}  // namespace quayline
