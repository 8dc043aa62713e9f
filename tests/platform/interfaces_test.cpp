// The tables as the platform reads them, on Linux and under wine: the
// loopback interface is always there, with its on-link prefix.
#include "platform/interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quayline {
namespace {

TEST(attachedPrefixes, holdTheLoopbackAddressWithItsPrefix) {
    const auto table = platform::readAttachedPrefixes();
    ASSERT_TRUE(table) << table.error().message();
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    EXPECT_TRUE(std::any_of(table->begin(), table->end(), [&](const platform::attachedPrefix& a) {
        return a.address == loopback && a.prefixLength == 8;
    }));
    for (const auto& a : *table) {
        EXPECT_LE(a.prefixLength, a.address.is_v4() ? 32 : 128) << a.address;
        if (a.address.is_v6()) {
            EXPECT_EQ(a.address.to_v6().scope_id(), 0u) << a.address;
        }
    }
}

}  // namespace
}  // namespace quayline
