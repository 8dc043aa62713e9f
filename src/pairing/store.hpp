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

// Replaces the file at `path` whole, through a temporary file beside it, in a
// form that loadPairings accepts: errc::pairing_file_full, with the file
// untouched, when the set would pass the size that loading allows.
boost::system::error_code savePairings(const std::filesystem::path& path, const pairingSet& set);

// Removes the temporary files that saves cut short (the process killed
// mid-save) left beside the pairing file; each may hold a token. Only once no
// other instance can be saving, that is once the listener's port is held.
void removeStaleTemporaryFiles(const std::filesystem::path& path);

}  // namespace quayline
