// Start-up: options, checks, the pairing code, the listener, the banner, serving.
#include "account/account.hpp"
#include "commands.hpp"
#include "destination/own_networks.hpp"
#include "destination/resolver.hpp"
#include "gate/serve.hpp"
#include "log/log.hpp"
#include "options.hpp"
#include "pairing/code.hpp"
#include "pairing/origin.hpp"
#include "pairing/store.hpp"
#include "platform/memory.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace quayline;

// The last lines logged reach the console first, unless it takes no output.
[[noreturn]] void endProcess(int status) {
    flushLog();
    std::exit(status);
}

[[noreturn]] void fatal(std::string_view message) {
    logLine(message);
    endProcess(1);
}

// Ctrl+C and its kin end the process with status 0 once no pairing save is
// under way and the page of the last one has its token (or a short wait has
// passed); relays in progress are dropped with the process's sockets. A save
// can wait long on a slow disk: a second request says so, and a third ends the
// process at once, with status 1 and a line naming the website that lost its
// pairing.
void stopRequested(pairingState& pairing) {
    static std::atomic<int> requests{0};
    const int request = ++requests;
    if (request == 1) {
        pairing.holdForExit();
        flushLog();
        std::_Exit(0);
    }
    const auto pending = pairing.pending();
    if (!pending) {
        if (request > 2) std::_Exit(0);  // only the last moments of the first request were left
        return;
    }
    if (request == 2) {
        if (!pending->saved)
            logLine("Stopping once the pairing of " + pending->website +
                    " is saved (the disk is slow). Stop again to quit at once: that website would have to pair again.");
        return;
    }
    logLine(pending->saved ? "Stopped before " + pending->website +
                                 " got its token: that website has to pair again with a new code."
                           : "Stopped without finishing the pairing save: " + pending->website +
                                 " has to pair again with a new code.");
    flushLog();
    std::_Exit(1);
}

std::string accountLine(bool onlinePlay, const std::optional<savedAccount>& account) {
    if (!onlinePlay) return "Online play: not available in this build";
    if (!account) return "Minecraft account: not signed in (quayline -signin, or from a website)";
    return "Minecraft account: " + account->profile.name +
           " (websites allowed to use it: " + std::to_string(account->allowed.size()) + ")";
}

void printBanner(const bridge& b, const std::string& code, std::size_t saved, const std::string& account) {
    std::printf(
        "\n"
        "Quayline ready\n"
        "Listening: http://%s (this computer only)\n"
        "Pairing code: %s (valid for %lld minutes, %lld attempts)\n"
        "Saved browser pairings: %zu\n"
        "%s\n"
        "\n"
        "First use: enter the 6-digit code on the website.\n"
        "Paired browsers reconnect automatically after restart.\n"
        "Keep this window open. Press Ctrl+C to stop.\n",
        b.host.c_str(), code.c_str(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(pairingCodeLifetime).count()),
        static_cast<long long>(maxCodeAttempts), saved, account.c_str());
    std::fflush(stdout);  // also when stdout is a file or a pipe
}

}  // namespace

int main(int argc, char** argv) {
    platform::keepConsoleFromStoppingTheProcess();
    platform::plainLineEnds();
    platform::returnLargeBlocksToSystem();
    platform::raiseDescriptorLimit();
    auto arguments = platform::commandLineArguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (auto& argument : arguments) utf8Argv.push_back(argument.data());
    auto opts = parseOptions(static_cast<int>(utf8Argv.size()), utf8Argv.data());  // exits on -h or a bad command line
    if (opts.version) {
        std::printf("quayline %s\n", QUAYLINE_VERSION);
        return 0;
    }
    if (opts.linkGiven && !isStartLink(opts.link)) {
        // The link's text is the web's: it is not repeated here.
        std::fputs("Quayline starts only from the link quayline://start: nothing was started.\n", stderr);
        platform::keepOwnWindowReadable();
        return 2;
    }

    auto executable = platform::executablePath();
    if (!executable) fatal(executable.error().message());

    // Paths stay wide on Windows: a narrow round trip would lose a user name's
    // letters outside the ANSI code page.
    auto pairingPath = opts.state.empty() ? (executable->parent_path() / "bridge-pairings.json").lexically_normal()
                                          : std::filesystem::path(std::u8string(opts.state.begin(), opts.state.end()));
    const savedFiles files{pairingPath, accountPathBeside(pairingPath)};
    const std::string clientId = QUAYLINE_MSA_CLIENT_ID;
    if (opts.list) endProcess(listSaved(files, !clientId.empty()));
    if (opts.forgetGiven) endProcess(forgetWebsite(files, opts.forget));
    if (opts.signIn) endProcess(signInFromConsole(files, clientId));
    if (opts.signOut) endProcess(signOutFromConsole(files));

    auto b = std::make_unique<bridge>();
    platform::onStopRequest([&pairing = b->pairing] { stopRequested(pairing); });
    if (!opts.origin.empty()) {
        auto canonical = validateOrigin(opts.origin);
        if (!canonical) fatal(canonical.error().message());
        b->origin = *canonical;
    }

    auto pairings = loadPairings(pairingPath);
    if (!pairings) fatal("Cannot load saved pairings: " + pairings.error().message());
    const std::size_t saved = pairings->size();
    b->pairing.restore(pairingPath, std::move(*pairings));

    auto code = drawPairingCode();
    if (!code) fatal(code.error().message());
    b->pairing.openCode(*code, steadyClock::now() + pairingCodeLifetime);
    b->relays.resolve = resolveDestination;
    b->relays.dial = dialDestination;

    auto account = loadAccount(files.account);
    if (!account) fatal("Cannot load the Minecraft account: " + account.error().message());
    const std::string accountSummary = accountLine(!clientId.empty(), *account);
    b->account.configure(clientId, files.account, *std::move(account));
    installAccount(b->relays, b->account);

    eventLoops loops(std::max(2u, std::thread::hardware_concurrency()));
    machineNetworks().watchOn(loops.first().get_executor());
    auto listener =
        platform::openListener(loops.first().get_executor(), {asio::ip::make_address_v4(listenAddress), listenPort});
    if (!listener) {
        // A page offers its start link whenever it finds no bridge, and the
        // player may press it while one runs in another window.
        const bool taken =
            listener.error() == asio::error::address_in_use || listener.error() == asio::error::access_denied;
        if (opts.linkGiven && taken) {
            std::printf(
                "Quayline is already running: %s is taken, most likely by Quayline in another window.\n"
                "If no Quayline window is open, another program holds it: close that program, then start "
                "Quayline again.\n",
                listenHost().c_str());
            std::fflush(stdout);
            platform::keepOwnWindowReadable();
            return 0;
        }
        fatal("Cannot start local bridge on " + listenHost() + ": " + listener.error().message());
    }
    // Holding the port, this is the only instance that can be saving.
    removeStaleTemporaryFiles(pairingPath);
    removeStaleAccountFiles(files.account);

    printBanner(*b, *code, saved, accountSummary);
    b->account.renewInBackground();

    serve(*b, *std::move(listener), loops, [](std::exception_ptr failure, boost::system::error_code ec) {
        if (failure) fatal("serving failed");
        fatal(ec.message());
    });
    loops.run();
    fatal("serving ended");
}
