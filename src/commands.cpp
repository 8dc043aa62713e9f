#include "commands.hpp"

#include "gate/bridge.hpp"
#include "pairing/origin.hpp"
#include "pairing/store.hpp"
#include "platform/platform.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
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

}  // namespace

int listPairings(const std::filesystem::path& pairingPath) {
    auto pairings = loadPairings(pairingPath);
    if (!pairings) return refuse("Cannot load saved pairings: " + pairings.error().message());
    std::string text = "Pairing file: " + displayed(pairingPath) + "\n";
    if (pairings->empty()) {
        text += "No website is paired.\n";
    } else {
        text += "Paired websites: " + std::to_string(pairings->size()) + "\n";
        for (const auto& entry : *pairings) text += "  " + entry.first + "\n";
        text += "To take one back, stop Quayline and run it with -forget and the website.\n";
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int forgetPairing(const std::filesystem::path& pairingPath, std::string_view origin) {
    // Held until the save is done: no bridge can start and save meanwhile,
    // and no other instance can be saving, so stale temporary files may go.
    if (!platform::holdCommandLockUntilExit())
        return refuse("Another Quayline command is changing the pairing file: run -forget again once it has finished.");
    boost::asio::io_context io;
    auto port =
        platform::openListener(io.get_executor(), {boost::asio::ip::make_address_v4(listenAddress), listenPort});
    if (!port)
        return refuse(std::string("Stop Quayline first, then forget the website: it is running (") + listenHost() +
                      " is taken), and would save its pairings back over the change.");
    removeStaleTemporaryFiles(pairingPath);

    auto pairings = loadPairings(pairingPath);
    if (!pairings) return refuse("Cannot load saved pairings: " + pairings.error().message());
    auto canonical = validateOrigin(origin);
    auto entry = canonical ? pairings->find(*canonical) : pairings->end();
    if (entry == pairings->end())
        return refuse("Not a paired website: " + std::string(origin) +
                      " (quayline -list shows the paired websites, as scheme://host[:port])");
    const std::string forgotten = entry->first;
    pairings->erase(entry);
    if (auto ec = savePairings(pairingPath, *pairings)) return refuse("Cannot save the pairings: " + ec.message());

    std::printf("Forgot %s: it has to pair again to use Quayline. Paired websites left: %zu\n", forgotten.c_str(),
                pairings->size());
    std::fflush(stdout);
    return 0;
}

}  // namespace quayline
