// The Windows DNS primitives, through the system's resolver. Under wine,
// scripts/test-windows serves tests/support/dns/testzone.conf to it.
#ifdef _WIN32
#include "destination/resolver.hpp"
#include "base/error.hpp"
#include "platform/dns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace quayline::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The zone reaches the Windows resolver only through the system's DNS
// configuration, which scripts/test-windows sets up around the run.
bool testZoneServed() {
    const char* zone = std::getenv("QUAYLINE_TEST_ZONE");
    return zone && std::string_view(zone) == "system";
}

class windowsDns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testZoneServed())
            GTEST_SKIP() << "the test zone is served to the Windows resolver only inside scripts/test-windows";
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(
            ioc_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
        ioc_.run();
        ioc_.restart();
        return std::move(*out);
    }

    asio::io_context ioc_;
};

TEST_F(windowsDns, addressesOfBothFamilies) {
    auto found = run(lookupAddresses("dual.quayline.test", clock::now() + 5s));
    ASSERT_TRUE(found) << found.error().message();
    std::vector<asio::ip::address> sorted = *found;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector{asio::ip::make_address("1.2.3.4"), asio::ip::make_address("2a00::1")}));
}

TEST_F(windowsDns, hostsFileIsConsulted) {
    auto found = run(lookupAddresses("localhost", clock::now() + 5s));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_FALSE(found->empty());
    for (const auto& address : *found) EXPECT_TRUE(address.is_loopback()) << address;
}

TEST_F(windowsDns, unknownNamesFail) {
    EXPECT_FALSE(run(lookupAddresses("nowhere.quayline.test", clock::now() + 5s)));
    EXPECT_FALSE(run(lookupSrv("_minecraft._tcp.game.quayline.test", clock::now() + 5s)));
}

TEST_F(windowsDns, srvRecordsAsServed) {
    auto found = run(lookupSrv("_minecraft._tcp.srv.quayline.test", clock::now() + 5s));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 2u);
    auto records = *found;
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.priority < b.priority; });
    // Whether a final dot comes is the resolver's.
    std::string first = records[0].target;
    if (first.ends_with('.')) first.pop_back();
    EXPECT_EQ(first, "game.quayline.test");
    EXPECT_EQ(records[0].port, 25570);
    EXPECT_EQ(records[0].priority, 10);
    EXPECT_EQ(records[0].weight, 5);
    EXPECT_EQ(records[1].port, 25571);
    EXPECT_EQ(records[1].weight, 0);
}

TEST_F(windowsDns, otherServersAreRefused) {
    dnsServers own{{asio::ip::make_address("127.0.0.1"), 53}};
    EXPECT_EQ(run(lookupSrv("_minecraft._tcp.srv.quayline.test", clock::now() + 5s, own)).error(),
              asio::error::operation_not_supported);
    EXPECT_EQ(run(lookupAddresses("dual.quayline.test", clock::now() + 5s, own)).error(),
              asio::error::operation_not_supported);
}

// A server that never answers: every lookup ends at its own deadline, also
// when more of them wait than there are threads for blocking lookups, and
// the answers that come later are dropped.
TEST_F(windowsDns, lookupsEndAtTheDeadline) {
    constexpr int lookups = 24;
    const auto start = clock::now();
    const auto until = start + 400ms;
    int timedOut = 0;
    for (int i = 0; i < lookups; ++i) {
        std::string name = std::to_string(i) + ".silent.quayline.test";
        std::string srvName = "_minecraft._tcp.";
        srvName += name;
        auto count = [&](auto lookup) -> asio::awaitable<void> {
            auto found = co_await std::move(lookup);
            if (!found && found.error() == asio::error::timed_out) ++timedOut;
        };
        asio::co_spawn(ioc_, count(lookupSrv(srvName, until)), asio::detached);
        asio::co_spawn(ioc_, count(lookupAddresses(name, until)), asio::detached);
    }
    ioc_.run();
    ioc_.restart();
    EXPECT_EQ(timedOut, 2 * lookups);
    EXPECT_LT(clock::now() - start, 2s);

    // A lookup whose deadline has passed asks nothing.
    EXPECT_EQ(run(lookupAddresses("dual.quayline.test", clock::now())).error(), asio::error::timed_out);
    EXPECT_EQ(run(lookupSrv("_minecraft._tcp.srv.quayline.test", clock::now())).error(), asio::error::timed_out);
}

// The resolution that the relay uses, through the Windows resolver: the same
// answers as the Linux build gives for the same cases.
TEST_F(windowsDns, resolveDestinationFollowsTheSrvConvention) {
    struct expected {
        const char* host;
        std::int64_t port;
        std::string wantHost;  // empty: an error is expected
        std::int64_t wantPort = 0;
        const char* wantAddress = nullptr;
        errc wantError{};
    };
    const expected cases[] = {
        {"plain.quayline.test", 25565, "plain.quayline.test", 25565, "1.2.3.4"},  // no SRV record
        {"srv.quayline.test", 25565, "game.quayline.test", 25570, "1.2.3.5"},     // lowest priority first
        {"srv.quayline.test", 25566, "srv.quayline.test", 25566, "1.2.3.4"},      // no SRV lookup
        {"portzero.quayline.test", 25565, "", 0, nullptr, errc::server_address_unavailable},
        {"noaddr.quayline.test", 25565, "", 0, nullptr, errc::server_address_unavailable},
        {"nowhere.quayline.test", 25566, "", 0, nullptr, errc::server_address_unavailable},
        {"mixed.quayline.test", 25566, "", 0, nullptr, errc::private_address_not_allowed},
        {"localhost", 25566, "", 0, nullptr, errc::private_address_not_allowed},
    };
    for (const auto& c : cases) {
        auto found = run(resolveDestination(clock::now() + 5s, c.host, c.port));
        if (c.wantHost.empty()) {
            ASSERT_FALSE(found) << c.host;
            EXPECT_EQ(found.error(), c.wantError) << c.host;
            continue;
        }
        ASSERT_TRUE(found) << c.host << ": " << found.error().message();
        EXPECT_EQ(found->host, c.wantHost) << c.host;
        EXPECT_EQ(found->port, c.wantPort) << c.host;
        EXPECT_EQ(found->addresses, std::vector{asio::ip::make_address(c.wantAddress)}) << c.host;
    }
}

}  // namespace
}  // namespace quayline::platform
#endif  // _WIN32
