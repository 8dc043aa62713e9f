#include "base/error.hpp"

#include <string>

namespace quayline {
namespace {

class categoryImpl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "quayline"; }

    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
        case errc::invalid_address: return "invalid_address";
        case errc::server_address_unavailable: return "server_address_unavailable";
        case errc::private_address_not_allowed: return "private_address_not_allowed";
        case errc::no_destination: return "no destination";
        case errc::invalid_saved_pairing: return "invalid saved pairing";
        case errc::origin_not_secure: return "website must use HTTPS or localhost";
        case errc::origin_malformed: return "enter the website origin only, e.g. https://example.com";
        case errc::not_regular_file: return "not a regular file";
        case errc::online_play_unavailable: return "online_play_unavailable";
        case errc::account_signed_out: return "account_signed_out";
        case errc::account_not_allowed: return "account_not_allowed";
        case errc::invalid_permission_code: return "invalid_permission_code";
        case errc::permission_expired: return "permission_expired";
        case errc::invalid_saved_account: return "invalid saved account";
        case errc::account_save_failed: return "account_save_failed";
        case errc::sign_in_declined: return "sign_in_declined";
        case errc::sign_in_expired: return "sign_in_expired";
        case errc::sign_in_no_game: return "sign_in_no_game";
        case errc::sign_in_no_profile: return "sign_in_no_profile";
        case errc::sign_in_child_account: return "sign_in_child_account";
        case errc::sign_in_no_xbox_account: return "sign_in_no_xbox_account";
        case errc::sign_in_xbox_refused: return "sign_in_xbox_refused";
        case errc::sign_in_app_not_allowed: return "sign_in_app_not_allowed";
        case errc::sign_in_revoked: return "sign_in_revoked";
        case errc::sign_in_rate_limited: return "sign_in_rate_limited";
        case errc::sign_in_service_error: return "sign_in_service_error";
        case errc::sign_in_cancelled: return "sign_in_cancelled";
        case errc::session_multiplayer_disabled: return "session_multiplayer_disabled";
        case errc::session_banned: return "session_banned";
        case errc::session_rate_limited: return "session_rate_limited";
        case errc::session_unavailable: return "session_unavailable";
        case errc::pairing_file_full: return "the pairing file would pass its 1 MiB limit";
        }
        return "unknown error";
    }
};

}  // namespace

const boost::system::error_category& category() noexcept {
    static const categoryImpl instance;
    return instance;
}

}  // namespace quayline
