#pragma once
// What a player does with the pairing file besides serving: see which
// websites are paired, and take one back.
#include <filesystem>
#include <string_view>

namespace quayline {

// Prints the pairing file's path and the paired origins (never the tokens) on
// standard output. Returns the exit status.
int listPairings(const std::filesystem::path& pairingPath);

// Removes `origin` from the pairing file through the same atomic save as a
// pairing. Refused while another command changes the file, and while anything
// holds the bridge's port: a running bridge would save its own set over the
// change. Returns the exit status; every
// refusal is one log line and status 1, with the file untouched.
int forgetPairing(const std::filesystem::path& pairingPath, std::string_view origin);

}  // namespace quayline
