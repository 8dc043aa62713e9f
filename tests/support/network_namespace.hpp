#pragma once
// Work inside a named network namespace, and the player's network made of
// two of them (Linux only).
#include <functional>
#include <string>

namespace quayline::test {

// Runs `work` on a thread of its own inside the named network namespace (one
// that `ip netns add` made): the sockets it opens live there.
void inNetworkNamespace(const std::string& name, const std::function<void()>& work);

// The home network of a player and the internet beyond it: a bridge runs in
// the player's namespace, a game server on gameAddress in the internet's,
// reached through a veth pair and the default route. Needs root.
class playerNetwork {
public:
    playerNetwork();
    ~playerNetwork();
    playerNetwork(const playerNetwork&) = delete;
    playerNetwork& operator=(const playerNetwork&) = delete;

    static constexpr char gameAddress[] = "1.2.3.4";
    // Named after the process: runs side by side (another checkout's, ctest -j) each make their own.
    const std::string suffix;
    const std::string player = "qlnet-p" + suffix, internet = "qlnet-i" + suffix;

private:
    const std::string playerLink = "qlp" + suffix, internetLink = "qli" + suffix;
};

}  // namespace quayline::test
