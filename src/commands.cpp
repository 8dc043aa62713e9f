#include "commands.hpp"

#include "account/account.hpp"
#include "base/error.hpp"
#include "gate/bridge.hpp"
#include "pairing/origin.hpp"
#include "pairing/store.hpp"
#include "platform/platform.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace quayline {
namespace {

std::string displayed(const std::filesystem::path& path) {
    auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A command's answer to the person who typed it, not a log line: no timestamp.
int refuse(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return 1;
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Held until the command is done: no bridge can start and save meanwhile,
// and no other instance can be saving, so stale temporary files may go.
std::optional<boost::asio::ip::tcp::acceptor> holdPort(boost::asio::io_context& io, std::string_view doing) {
    auto port =
        platform::openListener(io.get_executor(), {boost::asio::ip::make_address_v4(listenAddress), listenPort});
    if (!port) {
        refuse("Stop Quayline first, then " + std::string(doing) + ": it is running (" + listenHost() +
               " is taken), and would save its own state back over the change.");
        return std::nullopt;
    }
    return std::move(*port);
}

}  // namespace

int listSaved(const savedFiles& files, bool onlinePlay) {
    auto pairings = loadPairings(files.pairings);
    if (!pairings) return refuse("Cannot load saved pairings: " + pairings.error().message());
    auto account = loadAccount(files.account);
    if (!account) return refuse("Cannot load the Minecraft account: " + account.error().message());

    std::string text = "Pairing file: " + displayed(files.pairings) + "\n";
    if (pairings->empty()) {
        text += "No website is paired.\n";
    } else {
        text += "Paired websites: " + std::to_string(pairings->size()) + "\n";
        for (const auto& entry : *pairings) text += "  " + entry.first + "\n";
        text += "To take one back, stop Quayline and run it with -forget and the website.\n";
    }
    if (!onlinePlay) {
        text += "Online play: not available in this build.\n";
    } else if (!*account) {
        text += "Minecraft account: not signed in (quayline -signin).\n";
    } else {
        const savedAccount& saved = **account;
        text += "Minecraft account: " + saved.profile.name + " (" + displayed(files.account) + ")\n";
        if (saved.allowed.empty()) text += "No website may use it yet.\n";
        else text += "Websites allowed to use it: " + std::to_string(saved.allowed.size()) + "\n";
        for (const auto& origin : saved.allowed) text += "  " + origin + "\n";
    }
    print(text);
    return 0;
}

int forgetWebsite(const savedFiles& files, std::string_view origin) {
    // Held until the save is done: no bridge can start and save meanwhile,
    // and no other instance can be saving, so stale temporary files may go.
    if (!platform::holdCommandLockUntilExit())
        return refuse("Another Quayline command is changing the pairing file: run -forget again once it has finished.");
    boost::asio::io_context io;
    auto port = holdPort(io, "forget the website");
    if (!port) return 1;
    removeStaleTemporaryFiles(files.pairings);
    removeStaleAccountFiles(files.account);

    auto pairings = loadPairings(files.pairings);
    if (!pairings) return refuse("Cannot load saved pairings: " + pairings.error().message());
    auto account = loadAccount(files.account);
    if (!account) return refuse("Cannot load the Minecraft account: " + account.error().message());
    auto canonical = validateOrigin(origin);
    auto paired = canonical ? pairings->find(*canonical) : pairings->end();
    const bool allowed = canonical && *account && (*account)->allowed.contains(*canonical);
    if (paired == pairings->end() && !allowed)
        return refuse("Not a paired website: " + std::string(origin) +
                      " (quayline -list shows the paired websites, as scheme://host[:port])");

    // The permission first: a website left paired but no longer allowed is the safe half.
    if (allowed) {
        (*account)->allowed.erase((*account)->allowed.find(*canonical));
        if (auto ec = saveAccount(files.account, **account))
            return refuse("Cannot save the Minecraft account: " + ec.message());
    }
    if (paired != pairings->end()) {
        pairings->erase(paired);
        if (auto ec = savePairings(files.pairings, *pairings))
            return refuse("Cannot save the pairings: " + ec.message());
    }
    std::string text = "Forgot " + *canonical + ": it has to pair again to use Quayline";
    if (allowed) text += ", and to be allowed again to use the Minecraft account";
    text += ". Paired websites left: " + std::to_string(pairings->size()) + "\n";
    print(text);
    return 0;
}

int signInFromConsole(const savedFiles& files, const std::string& clientId) {
    if (clientId.empty()) return refuse(accountProblemText(errc::online_play_unavailable));
    boost::asio::io_context io;
    auto port = holdPort(io, "sign in");
    if (!port) return 1;
    removeStaleAccountFiles(files.account);
    auto saved = loadAccount(files.account);
    if (!saved) return refuse("Cannot load the Minecraft account: " + saved.error().message());

    accountService account;
    account.configure(clientId, files.account, *std::move(saved));
    auto show = [](const deviceCodeGrant& grant) {
        print("To sign in to Minecraft, open " + grant.verificationUri + " and enter " + grant.userCode +
              " (valid for " + std::to_string(std::chrono::ceil<std::chrono::minutes>(grant.lifetime).count()) +
              " minutes).\nWaiting for the sign-in...\n");
    };
    auto profile = account.signInHere(show);
    if (!profile) return refuse(accountProblemText(profile.error()));
    print("Signed in to Minecraft as " + profile->name +
          ". Websites can ask to use the account; you allow each one with a code shown here.\n");
    return 0;
}

int signOutFromConsole(const savedFiles& files) {
    boost::asio::io_context io;
    auto port = holdPort(io, "sign out");
    if (!port) return 1;
    removeStaleAccountFiles(files.account);
    auto saved = loadAccount(files.account);
    const bool wasSignedIn = saved && *saved;
    if (auto ec = removeAccount(files.account)) return refuse("Cannot remove the Minecraft account: " + ec.message());
    print(wasSignedIn ? "Signed out of Minecraft: the account file is removed.\n"
                      : "No Minecraft account was signed in.\n");
    return 0;
}

}  // namespace quayline
