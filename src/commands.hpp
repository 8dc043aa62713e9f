#pragma once
// What a player does with the saved files besides serving: see which
// websites are paired and which may use the Minecraft account, take one
// back, and sign in to or out of the account.
#include <filesystem>
#include <string>
#include <string_view>

namespace quayline {

// Where a run keeps what it saves.
struct savedFiles {
    std::filesystem::path pairings;
    std::filesystem::path account;
};

// Prints the pairing file's path, the paired origins, the account's name and
// the websites allowed to use it (never a token) on standard output. Returns
// the exit status.
int listSaved(const savedFiles& files, bool onlinePlay);

// Removes `origin` from the pairing file and from the account's websites,
// each through the same atomic save as when it was added. Refused while
// another command changes the files, and while anything holds the bridge's
// port: a running bridge would save its own state over the change. Returns
// the exit status; every refusal is one log line and status 1, with the files
// untouched.
int forgetWebsite(const savedFiles& files, std::string_view origin);

// Signs in with Microsoft's device code, shown on standard output, and saves
// the account; with the bridge stopped, as for -forget. An empty clientId:
// online play is not available in this build.
int signInFromConsole(const savedFiles& files, const std::string& clientId);

// Removes the account file; with the bridge stopped.
int signOutFromConsole(const savedFiles& files);

}  // namespace quayline
