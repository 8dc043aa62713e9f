#pragma once
// The pairing file.
#include "base/prelude.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace quayline {

// Canonical website origin -> token. std::map keeps the origins in ascending
// byte order, which is the order of the pairing file.
using pairingSet = std::map<std::string, std::string, std::less<>>;

// A missing file (or directory) is an empty set.
result<pairingSet> loadPairings(const std::filesystem::path& path);

// Replaces the file at `path` whole, through a temporary file beside it.
boost::system::error_code savePairings(const std::filesystem::path& path, const pairingSet& set);

}  // namespace quayline
