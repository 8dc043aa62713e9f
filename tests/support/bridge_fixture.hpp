#pragma once
// An in-process bridge serving on an ephemeral loopback port, and the small
// HTTP clients the tests talk to it with.
#include "gate/bridge.hpp"
#include "http/server.hpp"
#include "loops/event_loops.hpp"

#include <boost/beast/http/dynamic_body.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quayline::test {

namespace bhttp = boost::beast::http;

// What a browser page on a local development server would send.
inline constexpr char testOrigin[] = "http://localhost:3000";
inline constexpr char testToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";  // 43 characters
inline constexpr char testCode[] = "123456";

// Served as start-up serves, on loops of its own.
class testBridge {
public:
    // Serves at once with an open pairing code (testCode) and no pairings.
    explicit testBridge(http::serverLimits limits = {});
    ~testBridge();
    testBridge(const testBridge&) = delete;
    testBridge& operator=(const testBridge&) = delete;

    bridge& state() { return *bridge_; }
    unsigned short port() const { return port_; }
    // Pairs testOrigin with testToken.
    void pairTestOrigin();
    // Keeps every loop but the accepting one busy for `d`, as a loaded machine
    // may: connections are accepted meanwhile, but not yet served.
    void occupyServingLoops(std::chrono::milliseconds d);

private:
    std::unique_ptr<bridge> bridge_;  // outlives the loops, whose pending work refers to it
    eventLoops loops_;
    unsigned short port_ = 0;
    std::thread running_;
};

// A request as a browser page on testOrigin sends it to the bridge.
http::request browserRequest(bhttp::verb method, std::string_view target, std::string_view origin = testOrigin);

// Sends one request on a new connection and reads the answer.
http::response send(unsigned short port, http::request req);

// Writes raw bytes on a new connection and reads until the server closes it
// (or `wait` passes). For answers that must be checked byte for byte.
std::string sendRaw(unsigned short port, std::string_view bytes,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

}  // namespace quayline::test
