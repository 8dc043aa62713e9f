#pragma once
// The account file: the refresh token, the profile and the websites the
// player has allowed, beside the pairing file. Never an access token: those
// live in memory only, for as long as they are valid.
#include "account/services.hpp"
#include "base/prelude.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quayline {

using originSet = std::set<std::string, std::less<>>;

struct savedAccount {
    std::string refreshToken;
    minecraftProfile profile;
    originSet allowed;  // canonical website origins
};

// "bridge-pairings.json" -> "bridge-pairings-account.json", in the same folder.
std::filesystem::path accountPathBeside(const std::filesystem::path& pairingPath);

// Nothing when there is no file (signed out). A file this program did not
// write whole (or, on Windows, one sealed for another user) is an error.
result<std::optional<savedAccount>> loadAccount(const std::filesystem::path& path);

// Replaces the file whole, as the pairing file is saved (platform/file.hpp),
// owner-only, and on Windows sealed for the user (platform/seal.hpp).
boost::system::error_code saveAccount(const std::filesystem::path& path, const savedAccount& account);

// Signing out: the file goes. No file is not an error.
boost::system::error_code removeAccount(const std::filesystem::path& path);

// As for the pairing file: only once no other instance can be saving.
void removeStaleAccountFiles(const std::filesystem::path& path);

}  // namespace quayline
