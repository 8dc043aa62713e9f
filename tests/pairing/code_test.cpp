#include "pairing/code.hpp"

#include <gtest/gtest.h>

namespace quayline {
namespace {

TEST(pairingCode, isSixDigitsWithLeadingZeros) {
    EXPECT_EQ(formatPairingCode(0), "000000");
    EXPECT_EQ(formatPairingCode(42), "000042");
    EXPECT_EQ(formatPairingCode(999999), "999999");
    auto code = drawPairingCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 6u);
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
}

TEST(pairingCode, drawsInTheUnevenTailAreRejected) {
    // 2^32 = 4294 * 10^6 + 967296: draws from 4294000000 on would favour codes below 967296.
    EXPECT_EQ(uniformBelow(0, 1'000'000), 0u);
    EXPECT_EQ(uniformBelow(4'293'999'999u, 1'000'000), 999'999u);
    EXPECT_EQ(uniformBelow(4'294'000'000u, 1'000'000), std::nullopt);
    EXPECT_EQ(uniformBelow(UINT32_MAX, 1'000'000), std::nullopt);
    EXPECT_EQ(uniformBelow(UINT32_MAX, 1u << 16), (1u << 16) - 1);  // a power of two has no tail
}

}  // namespace
}  // namespace quayline
