#pragma once
// Tokens and the pairing file.
#include "bridge.hpp"

#include <filesystem>

namespace quayline {

// 43 characters: unpadded base64url of 32 random bytes.
result<std::string> randomToken();

// A missing file (or directory) is an empty set.
result<pairingSet> loadPairings(const std::filesystem::path& path);

// Replaces the file at `path` whole, through a temporary file beside it.
boost::system::error_code savePairings(const std::filesystem::path& path, const pairingSet& set);

}  // namespace quayline
