#include "account/account_endpoint.hpp"

#include "base/error.hpp"
#include "loops/off_loop.hpp"
#include "reply/reply.hpp"

#include <boost/json/parse.hpp>

#include <optional>

namespace quayline {
namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::string_view accountPath = "/account";
constexpr std::string_view signInPath = "/account/signin";
constexpr std::string_view allowPath = "/account/allow";

std::string_view phaseName(accountPhase phase) {
    switch (phase) {
    case accountPhase::unavailable: return "unavailable";
    case accountPhase::signedOut: return "signed_out";
    case accountPhase::signingIn: return "signing_in";
    case accountPhase::notAllowed: return "not_allowed";
    case accountPhase::ready: return "ready";
    }
    return "unavailable";
}

void replyView(http::response& res, const accountView& view) {
    json::object body{{"state", phaseName(view.phase)}};
    if (!view.userCode.empty()) {
        body["verificationUri"] = view.verificationUri;
        body["userCode"] = view.userCode;
        body["expiresIn"] = view.expiresIn.count();
    }
    if (view.phase == accountPhase::ready) {
        body["name"] = view.profile.name;
        body["id"] = view.profile.id;
    }
    if (view.phase == accountPhase::signedOut && view.lastError) body["error"] = view.lastError.message();
    if (view.permissionAsked) body["permission"] = "asked";
    reply(res, http::status::ok, body);
}

failure failureOf(const error_code& ec) {
    if (ec == errc::online_play_unavailable) return failure::onlinePlayUnavailable;
    if (ec == errc::account_signed_out) return failure::accountSignedOut;
    if (ec == errc::invalid_permission_code) return failure::permissionCodeWrong;
    if (ec == errc::permission_expired) return failure::permissionExpired;
    if (ec == errc::account_save_failed) return failure::accountSaveFailed;
    if (ec == errc::sign_in_rate_limited) return failure::signInRateLimited;
    return failure::signInServiceError;
}

// What a permission request asks for: a code to be shown, or that the
// submitted one be checked.
struct permissionRequest {
    bool submitted = false;
    std::string code;
};

// An empty body or {} asks for a code; {"code":"..."} submits one. Nothing
// else is a permission request.
std::optional<permissionRequest> readPermissionRequest(std::string_view body) {
    if (body.empty()) return permissionRequest{};
    error_code ec;
    json::value value = json::parse(body, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const json::object& object = value.get_object();
    if (object.empty()) return permissionRequest{};
    const json::value* code = object.if_contains("code");
    if (!code || !code->is_string() || object.size() != 1) return std::nullopt;
    return permissionRequest{true, std::string(code->get_string())};
}

}  // namespace

bool isAccountPath(std::string_view path) { return path == accountPath || path == signInPath || path == allowPath; }

bool accountMethodAllowed(std::string_view path, std::string_view method) {
    return method == (path == accountPath ? "GET" : "POST");
}

asio::awaitable<void> serveAccount(accountService& account, http::exchange& ex, std::string_view origin) {
    http::response& res = ex.res;
    std::string path = ex.target.path();
    if (path == accountPath) {
        replyView(res, account.view(origin));
        co_return;
    }

    result<accountView> outcome = make_error_code(errc::online_play_unavailable);
    if (path == signInPath) {
        auto start = [&account, origin] { return account.startSignIn(origin); };
        outcome = co_await offLoop(account.executor(), start);
    } else {
        auto request = readPermissionRequest(ex.req.body());
        if (!request) {
            replyError(res, failure::permissionBodyUnreadable);
            co_return;
        }
        auto permit = [&account, origin, &request] {
            return request->submitted ? account.grantPermission(origin, request->code) : account.askPermission(origin);
        };
        outcome = co_await offLoop(account.executor(), permit);
    }
    if (!outcome) {
        replyError(res, failureOf(outcome.error()));
        co_return;
    }
    replyView(res, *outcome);
}

}  // namespace quayline
