#include "account/store.hpp"

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "pairing/origin.hpp"
#include "platform/file.hpp"
#include "platform/seal.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quayline {
namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::string_view temporaryPrefix = ".bridge-account-";
// A refresh token, a profile and at most a few dozen websites: a few
// kilobytes. The bound keeps a wrong file from being read whole.
constexpr std::size_t maxAccountFileBytes = std::size_t{256} * 1024;

std::string accountFileText(const savedAccount& account) {
    json::array allowed;
    for (const auto& origin : account.allowed) allowed.emplace_back(origin);
    json::object document{{"refreshToken", account.refreshToken},
                          {"name", account.profile.name},
                          {"id", account.profile.id},
                          {"allowed", std::move(allowed)}};
    return jsonText(document);
}

bool canonicalOrigin(std::string_view text) {
    auto canonical = validateOrigin(text);
    return canonical && *canonical == text;
}

}  // namespace

std::filesystem::path accountPathBeside(const std::filesystem::path& pairingPath) {
    std::filesystem::path name = pairingPath.stem();
    name += "-account";
    name += pairingPath.extension();
    return pairingPath.parent_path() / name;
}

result<std::optional<savedAccount>> loadAccount(const std::filesystem::path& path) {
    auto sealed = platform::readFile(path, maxAccountFileBytes);
    if (!sealed) {
        if (sealed.error() == boost::system::errc::no_such_file_or_directory) return std::optional<savedAccount>();
        return sealed.error();
    }
    auto text = platform::unsealForUser(*sealed);
    if (!text) return text.error();

    error_code ec;
    json::value document = json::parse(*text, ec);
    if (ec) return ec;
    const json::object* object = document.if_object();
    if (!object) return make_error_code(errc::invalid_saved_account);
    auto field = [&](std::string_view name) -> std::string {
        const json::value* value = object->if_contains(name);
        return value && value->is_string() ? std::string(value->get_string()) : std::string();
    };
    savedAccount account{field("refreshToken"), {field("name"), field("id")}, {}};
    const json::value* allowed = object->if_contains("allowed");
    if (account.refreshToken.empty() || account.profile.name.empty() || account.profile.id.empty() || !allowed ||
        !allowed->is_array())
        return make_error_code(errc::invalid_saved_account);
    for (const auto& origin : allowed->get_array()) {
        if (!origin.is_string() || !canonicalOrigin(origin.get_string()))
            return make_error_code(errc::invalid_saved_account);
        account.allowed.emplace(origin.get_string());
    }
    return std::optional<savedAccount>(std::move(account));
}

error_code saveAccount(const std::filesystem::path& path, const savedAccount& account) {
    auto sealed = platform::sealForUser(accountFileText(account));
    if (!sealed) return sealed.error();
    return platform::replaceFile(path, *sealed, temporaryPrefix);
}

error_code removeAccount(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return {ec.value(), boost::system::generic_category()};
    return {};
}

void removeStaleAccountFiles(const std::filesystem::path& path) {
    platform::removeStaleReplacements(path, temporaryPrefix);
}

}  // namespace quayline
