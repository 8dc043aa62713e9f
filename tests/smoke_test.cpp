#include "error.hpp"
#include <gtest/gtest.h>
TEST(error, messagesAreTheCodes) {
    EXPECT_EQ(boost::system::error_code(quayline::errc::no_destination).message(), "no destination");
}
