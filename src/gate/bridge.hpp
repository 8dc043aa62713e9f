#pragma once
// The one service record that every request shares.
#include "account/account.hpp"
#include "pairing/state.hpp"
#include "relay/service.hpp"

#include <string>

namespace quayline {

inline constexpr char listenAddress[] = "127.0.0.1";
inline constexpr unsigned short listenPort = 25580;

// The listening address and port as a Host header names them.
inline std::string listenHost() { return std::string(listenAddress) + ":" + std::to_string(listenPort); }

struct bridge {
    std::string origin;               // the only website origin served; empty: any paired one
    std::string host = listenHost();  // the only Host value the gate accepts
    pairingState pairing;
    relayService relays;
    accountService account;  // start-up installs its login and join into relays
};

}  // namespace quayline
