#include "destination/resolver.hpp"

#include "base/error.hpp"
#include "support/dns_responder.hpp"
#include "support/dnsmasq.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace quayline {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;
using test::dnsRecord;
using test::dnsType::a;
using test::dnsType::srv;

constexpr auto generous = 5s;  // for lookups that are answered at once

// Names under .test; addresses of 1.2.3.0/24 stand for public game servers
// and are never contacted.
constexpr char zone[] = R"(
host-record=plain.test,1.2.3.4
host-record=dual.test,1.2.3.4,2a00::1
host-record=game.test,1.2.3.5
host-record=other.test,1.2.3.7
srv-host=_minecraft._tcp.srv.test,game.test,25570
host-record=srv.test,1.2.3.4
srv-host=_minecraft._tcp.ordered.test,other.test,25571,20
srv-host=_minecraft._tcp.ordered.test,game.test,25570,10
srv-host=_minecraft._tcp.portzero.test,game.test,0,10
srv-host=_minecraft._tcp.portzero.test,other.test,25571,20
host-record=portzero.test,1.2.3.4
srv-host=_minecraft._tcp.closed.test
host-record=closed.test,1.2.3.4
srv-host=_minecraft._tcp.noaddr.test,gone.test,25570,10
srv-host=_minecraft._tcp.noaddr.test,game.test,25570,20
host-record=noaddr.test,1.2.3.4
srv-host=_minecraft._tcp.literal.test,1.2.3.6,25572
srv-host=_minecraft._tcp.loopback.test,127.0.0.1,25572
host-record=mixed-v4-public.test,1.2.3.4,fd00::1
host-record=mixed-v4-private.test,10.0.0.1,2a00::1
address=/two-v4.test/1.2.3.4
address=/two-v4.test/192.168.1.1
)";

// Runs `work` to completion on `ioc` (with `threads` threads) and gives its value.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> work, unsigned threads = 1) {
    std::optional<T> out;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    std::vector<std::thread> more;
    for (unsigned i = 1; i < threads; ++i) more.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : more) t.join();
    ioc.restart();
    return std::move(*out);
}

#ifdef __linux__  // the dnsmasq fixture is Linux's

std::set<ip::address> addressSet(std::initializer_list<const char*> texts) {
    std::set<ip::address> out;
    for (const char* t : texts) out.insert(ip::make_address(t));
    return out;
}

class resolveDestinationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::dnsmasq>(zone); }
    static void TearDownTestSuite() { server_.reset(); }

    result<destination> resolve(std::string host, std::int64_t port, std::chrono::milliseconds within = generous) {
        return run(ioc_,
                   resolveDestinationWith({server_->endpoint()}, steadyClock::now() + within, std::move(host), port));
    }
    static bool logged(std::string_view line) { return server_->log().find(line) != std::string::npos; }

    static std::unique_ptr<test::dnsmasq> server_;
    asio::io_context ioc_;
};

std::unique_ptr<test::dnsmasq> resolveDestinationTest::server_;

TEST_F(resolveDestinationTest, nameWithBothFamiliesKeepsEveryAddress) {
    auto found = resolve("dual.test", 25566);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->host, "dual.test");
    EXPECT_EQ(found->port, 25566);
    EXPECT_EQ(std::set<ip::address>(found->addresses.begin(), found->addresses.end()),
              addressSet({"1.2.3.4", "2a00::1"}));
    EXPECT_EQ(found->addresses.size(), 2u);
}

TEST_F(resolveDestinationTest, otherPortsAskNoSrvRecord) {
    for (std::int64_t port : {1, 25566, 65535}) {
        auto found = resolve("plain.test", port);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->port, port);
    }
    EXPECT_TRUE(logged("query[A] plain.test from"));
    EXPECT_FALSE(logged("_minecraft._tcp.plain.test"));
}

TEST_F(resolveDestinationTest, withoutSrvRecordTheHostKeepsTheGamePort) {
    for (const char* host : {"plain.test", "closed-nowhere.test"}) {
        auto found = resolve(host, 25565);
        if (std::string_view(host) == "plain.test") {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(found->host, "plain.test");
            EXPECT_EQ(found->port, 25565);
            EXPECT_EQ(found->addresses, std::vector{ip::make_address("1.2.3.4")});
        } else {
            EXPECT_EQ(found.error(), errc::server_address_unavailable);  // no SRV record and no address
        }
    }
    EXPECT_TRUE(logged("query[SRV] _minecraft._tcp.plain.test from"));
}

TEST_F(resolveDestinationTest, srvRecordReplacesHostAndPort) {
    // ordered.test also shows that the lowest priority wins over the order
    // in which the server lists its records.
    for (const char* host : {"srv.test", "ordered.test"}) {
        auto found = resolve(host, 25565);
        ASSERT_TRUE(found) << host << ": " << found.error().message();
        EXPECT_EQ(found->host, "game.test");
        EXPECT_EQ(found->port, 25570);
        EXPECT_EQ(found->addresses, std::vector{ip::make_address("1.2.3.5")});
    }
}

TEST_F(resolveDestinationTest, unusableFirstSrvRecordIsNotReplacedByOthers) {
    // port 0; a lone "." target; a target without addresses. Each has a
    // usable later record and a website host with an address: neither is tried.
    for (const char* host : {"portzero.test", "closed.test", "noaddr.test"}) {
        auto found = resolve(host, 25565);
        ASSERT_FALSE(found) << host;
        EXPECT_EQ(found.error(), errc::server_address_unavailable) << host;
        EXPECT_FALSE(logged(std::string("query[A] ") + host + " from")) << host;
    }
    EXPECT_TRUE(logged("query[A] gone.test from"));
}

TEST_F(resolveDestinationTest, srvTargetMayBeAnAddressLiteral) {
    auto found = resolve("literal.test", 25565);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->host, "1.2.3.6");
    EXPECT_EQ(found->port, 25572);
    EXPECT_EQ(found->addresses, std::vector{ip::make_address("1.2.3.6")});
    EXPECT_FALSE(logged("1.2.3.6 from"));  // the literal is its own answer

    EXPECT_EQ(resolve("loopback.test", 25565).error(), errc::private_address_not_allowed);
}

TEST_F(resolveDestinationTest, oneNonPublicAddressRefusesTheDestination) {
    for (const char* host : {"mixed-v4-public.test", "mixed-v4-private.test", "two-v4.test"})
        EXPECT_EQ(resolve(host, 25566).error(), errc::private_address_not_allowed) << host;
}

TEST_F(resolveDestinationTest, loopbackIsRefused) {
    // localhost comes from the hosts file.
    for (std::int64_t port : {25565, 25566})
        EXPECT_EQ(resolve("localhost", port).error(), errc::private_address_not_allowed);
    EXPECT_EQ(resolve("127.0.0.1", 25565).error(), errc::private_address_not_allowed);
    EXPECT_EQ(resolve("::1", 25565).error(), errc::private_address_not_allowed);
    EXPECT_FALSE(logged("_minecraft._tcp.127.0.0.1"));
}

TEST_F(resolveDestinationTest, literalsNeedNoServer) {
    auto found = resolve("2a00::1", 25565);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->host, "2a00::1");
    EXPECT_EQ(found->addresses, std::vector{ip::make_address("2a00::1")});
}

TEST_F(resolveDestinationTest, unknownNameIsUnavailable) {
    for (std::int64_t port : {25565, 25566})
        EXPECT_EQ(resolve("missing.test", port).error(), errc::server_address_unavailable);
}

TEST_F(resolveDestinationTest, badHostOrPortIsRefusedBeforeAnyLookup) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"plain.test", 0},     {"plain.test", 65536}, {"plain.test", -1},     {"plain.test", std::int64_t{1} << 40},
        {"Plain.test", 25565}, {"", 25565},           {"plain..test", 25565}, {"fe80::1%1", 25565},
        {"[::1]", 25565},
    };
    for (const auto& [host, port] : cases)
        EXPECT_EQ(resolve(host, port).error(), errc::invalid_address) << host << ' ' << port;
    EXPECT_FALSE(logged("Plain.test"));
    EXPECT_FALSE(logged("plain..test"));
}

TEST_F(resolveDestinationTest, manyResolutionsAtOnce) {
    struct expected {
        const char* host;
        std::int64_t port;
        const char* finalHost;
        std::int64_t finalPort;
    };
    const std::vector<expected> cases = {{"srv.test", 25565, "game.test", 25570},
                                         {"plain.test", 25565, "plain.test", 25565},
                                         {"dual.test", 25566, "dual.test", 25566},
                                         {"literal.test", 25565, "1.2.3.6", 25572}};
    constexpr int rounds = 16;
    std::map<int, result<destination>> results;
    std::mutex mu;
    asio::io_context ioc;
    const auto until = steadyClock::now() + generous;
    for (int i = 0; i < rounds * static_cast<int>(cases.size()); ++i) {
        const expected& c = cases[i % cases.size()];
        asio::co_spawn(
            ioc,
            [&results, &mu, until, i, host = c.host, port = c.port]() -> asio::awaitable<void> {
                // (A braced list inside co_await trips GCC 12.)
                platform::dnsServers servers{server_->endpoint()};
                auto found = co_await resolveDestinationWith(servers, until, host, port);
                std::scoped_lock lock(mu);
                results.emplace(i, std::move(found));
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();

    ASSERT_EQ(results.size(), rounds * cases.size());
    for (const auto& [i, found] : results) {
        const expected& c = cases[i % cases.size()];
        ASSERT_TRUE(found) << c.host << ": " << found.error().message();
        EXPECT_EQ(found->host, c.finalHost);
        EXPECT_EQ(found->port, c.finalPort);
    }
}

#endif  // __linux__

// The Windows resolver asks only the system's configured servers; its own
// tests (windowsDns) reach a test zone through them.
#ifdef _WIN32
constexpr bool serversCanBeChosen = false;
#else
constexpr bool serversCanBeChosen = true;
#endif

// A server of the test's own says what dnsmasq cannot: it lower-cases the
// targets it serves and has no way to write a label that ends in a dot.
TEST(resolveDestination, srvTargetIsLowerCasedWithoutItsFinalDot) {
    if (!serversCanBeChosen) GTEST_SKIP() << "the Windows resolver cannot be pointed at a DNS server of the test's own";
    test::dnsResponder server({
        {"_minecraft._tcp.shout.test", srv, test::srvRecordData(0, 0, 25575, {"GAME", "Example", "TEST"})},
        {"game.example.test", a, test::aRecordData("1.2.3.4")},
        // A target whose last label ends in a dot, as "game.test..", comes
        // first; a usable record follows.
        {"_minecraft._tcp.dots.test", srv, test::srvRecordData(0, 0, 25575, {"game", "test."})},
        {"_minecraft._tcp.dots.test", srv, test::srvRecordData(10, 0, 25575, {"game", "example", "test"})},
        {"dots.test", a, test::aRecordData("1.2.3.4")},
    });
    asio::io_context ioc;
    auto found =
        run(ioc, resolveDestinationWith({server.endpoint()}, steadyClock::now() + generous, "shout.test", 25565));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->host, "game.example.test");
    EXPECT_EQ(found->port, 25575);
    EXPECT_EQ(found->addresses, std::vector{ip::make_address("1.2.3.4")});

    auto dots =
        run(ioc, resolveDestinationWith({server.endpoint()}, steadyClock::now() + generous, "dots.test", 25565));
    EXPECT_EQ(dots.error(), errc::server_address_unavailable);
}

std::size_t threadCount() {
#ifdef __linux__
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
#else
    return 0;
#endif
}

// A server that never answers: many lookups at once end at the deadline,
// while the one thread that runs them keeps serving other work and no thread
// is added for them.
TEST(resolveDestination, silentServerEndsAtTheDeadlineWithoutBlocking) {
    if (!serversCanBeChosen) GTEST_SKIP() << "the Windows resolver cannot be pointed at a DNS server of the test's own";
    asio::io_context ioc;
    ip::udp::socket silent(ioc, ip::udp::endpoint(ip::address_v4::loopback(), 0));  // never reads
    constexpr auto limit = 300ms;
    constexpr int lookups = 20;
    const std::size_t threadsBefore = threadCount();
    const auto started = steadyClock::now();

    std::vector<result<destination>> results;
    for (int i = 0; i < lookups; ++i) {
        std::int64_t port = i % 2 ? 25565 : 25566;  // with and without the SRV lookup
        asio::co_spawn(
            ioc,
            [&results, &silent, started, limit, port]() -> asio::awaitable<void> {
                platform::dnsServers servers{silent.local_endpoint()};
                results.push_back(co_await resolveDestinationWith(servers, started + limit, "silent.test", port));
            },
            asio::detached);
    }
    std::optional<steadyClock::duration> tick;
    std::size_t threadsDuring = 0;
    asio::steady_timer other(ioc, started + 50ms);
    other.async_wait([&](boost::system::error_code) {
        tick = steadyClock::now() - started;
        threadsDuring = threadCount();
    });
    ioc.run();
    const auto elapsed = steadyClock::now() - started;

    ASSERT_EQ(results.size(), static_cast<std::size_t>(lookups));
    for (const auto& found : results) EXPECT_EQ(found.error(), errc::server_address_unavailable);
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 1s);
    ASSERT_TRUE(tick);
    EXPECT_LT(*tick, limit) << "the io_context thread was blocked";
    EXPECT_EQ(threadsDuring, threadsBefore);
}

TEST(orderSrvRecords, lowestPriorityFirstThenByWeight) {
    std::minstd_rand random(7);
    using platform::srvRecord;
    std::vector<srvRecord> records = {{"c", 1, 20, 0}, {"a", 1, 10, 0}, {"b", 1, 10, 0}, {"d", 1, 30, 5}};
    auto ordered = orderSrvRecords(records, random);
    std::vector<std::string> targets;
    for (const auto& r : ordered) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(orderSrvRecords, weightsDrawTheFirstRecord) {
    // RFC 2782: draw in [0, sum of weights]; a weight-0 record (placed first)
    // wins only a draw of 0. So of weights 0, 10 and 30 the first place goes
    // 1/41, 10/41 and 30/41 of the time.
    std::minstd_rand random(42);
    using platform::srvRecord;
    const std::vector<srvRecord> records = {{"heavy", 1, 5, 30}, {"zero", 1, 5, 0}, {"light", 1, 5, 10}};
    std::map<std::string, int> firsts;
    constexpr int draws = 41000;
    for (int i = 0; i < draws; ++i) ++firsts[orderSrvRecords(records, random).front().target];
    EXPECT_NEAR(firsts["zero"], 1000, 200);
    EXPECT_NEAR(firsts["light"], 10000, 600);
    EXPECT_NEAR(firsts["heavy"], 30000, 600);
    // Every draw still yields each record exactly once.
    auto all = orderSrvRecords(records, random);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(std::set<std::string>({all[0].target, all[1].target, all[2].target}).size(), 3u);
}

}  // namespace
}  // namespace quayline
