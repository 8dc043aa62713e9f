#include "destination/resolver.hpp"

#include "base/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace quayline {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;

result<tcp::socket> dial(asio::io_context& ioc, destination target, deadline until = steadyClock::now() + 5s) {
    std::optional<result<tcp::socket>> out;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await dialDestination(until, std::move(target))); },
        asio::detached);
    ioc.run();
    ioc.restart();
    return std::move(*out);
}

destination to(std::initializer_list<const char*> addresses, unsigned short port) {
    destination d{"game.test", port, {}};
    for (const char* a : addresses) d.addresses.push_back(ip::make_address(a));
    return d;
}

// Nothing listens on 127.0.0.2 and 127.0.0.3 at a port that a listener holds
// on 127.0.0.1 only, so those addresses refuse at once.
class dialDestinationTest : public ::testing::Test {
protected:
    asio::io_context ioc_;
    tcp::acceptor listener_{ioc_, {ip::make_address("127.0.0.1"), 0}};
    unsigned short port_ = listener_.local_endpoint().port();
};

TEST_F(dialDestinationTest, noAddressIsNoDestination) {
    auto dialled = dial(ioc_, to({}, port_));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), errc::no_destination);
    EXPECT_EQ(dialled.error().message(), "no destination");
}

TEST_F(dialDestinationTest, goesOnUntilAnAddressAccepts) {
    auto dialled = dial(ioc_, to({"127.0.0.2", "127.0.0.1", "127.0.0.3"}, port_));
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_EQ(dialled->remote_endpoint(), tcp::endpoint(ip::make_address("127.0.0.1"), port_));
}

TEST_F(dialDestinationTest, everyRefusalGivesTheLastError) {
    auto dialled = dial(ioc_, to({"127.0.0.2", "127.0.0.3"}, port_));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), asio::error::connection_refused);
}

TEST_F(dialDestinationTest, mappedAddressIsDialledOverIPv4) {
    auto dialled = dial(ioc_, to({"::ffff:127.0.0.1"}, port_));
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_TRUE(dialled->remote_endpoint().address().is_v4());
    EXPECT_EQ(dialled->remote_endpoint(), tcp::endpoint(ip::make_address("127.0.0.1"), port_));
}

TEST_F(dialDestinationTest, ipv6AddressIsDialledOverIPv6) {
    boost::system::error_code ec;
    tcp::acceptor v6(ioc_);
    if (v6.open(tcp::v6(), ec); !ec) v6.bind({ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    v6.listen();
    auto dialled = dial(ioc_, to({"::1"}, v6.local_endpoint().port()));
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_EQ(dialled->remote_endpoint(), v6.local_endpoint());
}

// A listener whose accept queue is full drops new connection requests, so a
// connect to it neither succeeds nor fails until the deadline ends it.
TEST(dialDestination, deadlineEndsAnAttemptAndTheOnesAfterIt) {
    asio::io_context ioc;
    tcp::acceptor full(ioc, {ip::make_address("127.0.0.1"), 0});
    full.listen(0);
    tcp::socket filler(ioc);
    filler.connect(full.local_endpoint());
    const unsigned short port = full.local_endpoint().port();

    constexpr auto limit = 300ms;
    const auto started = steadyClock::now();
    auto dialled = dial(ioc, to({"127.0.0.2", "127.0.0.1", "127.0.0.3"}, port), started + limit);
    const auto elapsed = steadyClock::now() - started;
    ASSERT_FALSE(dialled);
    // Not the first attempt's refusal: the last attempt's error, which
    // failed at once because the time was up.
    EXPECT_EQ(dialled.error(), asio::error::timed_out);
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 1s);
}

TEST(dialDestination, passedDeadlineTriesNothing) {
    asio::io_context ioc;
    tcp::acceptor listener(ioc, {ip::make_address("127.0.0.1"), 0});
    auto dialled = dial(ioc, to({"127.0.0.1"}, listener.local_endpoint().port()), steadyClock::now() - 1ms);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), asio::error::timed_out);
}

}  // namespace
}  // namespace quayline
