#include "base/error.hpp"
#include "pairing/origin.hpp"

#include <gtest/gtest.h>

namespace quayline {
namespace {

struct originCase {
    std::string_view text;
    std::string_view canonical;  // empty: refused with `refusal`
    errc refusal{};
};

constexpr errc notSecure = errc::origin_not_secure;
constexpr errc malformed = errc::origin_malformed;

const originCase originCases[] = {
    // Accepted, canonical form.
    {"https://example.com", "https://example.com"},
    {"HTTPS://LOCALHOST/", "https://LOCALHOST"},  // scheme lowered, host case kept, "/" dropped
    {"https://example.com:8443", "https://example.com:8443"},
    {"https://example.com:", "https://example.com:"},  // an empty port is kept
    {"https://example.com/", "https://example.com"},
    {"https://example.com?", "https://example.com"},
    {"https://example.com#", "https://example.com"},
    {"https://example.com/?", "https://example.com"},
    {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
    {"http://localhost:3000", "http://localhost:3000"},
    {"http://localhost", "http://localhost"},
    {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
    {"http://[::1]:8080", "http://[::1]:8080"},
    {"http://[::1]", "http://[::1]"},
    // Well formed, but neither HTTPS nor plain http on a loopback name.
    {"http://LOCALHOST:3000", "", notSecure},  // the name comparison is exact
    {"http://[0:0:0:0:0:0:0:1]", "", notSecure},
    {"http://127.0.0.2", "", notSecure},
    {"http://example.com", "", notSecure},
    {"//localhost:3000", "", notSecure},  // no scheme at all
    {"ws://example.com", "", notSecure},
    {"file://host", "", notSecure},
    // Not an origin alone.
    {"", "", malformed},
    {"null", "", malformed},
    {"https:example.com", "", malformed},  // no "//": no host at all
    {"https://", "", malformed},
    {"https:///", "", malformed},
    {"https://@example.com", "", malformed},  // user information, even empty
    {"https://user:pw@example.com", "", malformed},
    {"https://example.com?x=1", "", malformed},
    {"https://example.com#top", "", malformed},
    {"https://example.com/game", "", malformed},
    {"https://example.com//", "", malformed},
    {"https://example.com:80a", "", malformed},
    {"https://exa mple.com", "", malformed},
    {"https://ex[ample.com", "", malformed},
    {"http://[v1.x]", "", malformed},  // brackets hold only IPv6 addresses
    {"http://[::1", "", malformed},
    {"https://example.com\n", "", malformed},
    {"https://example.com/%zz", "", malformed},
};

TEST(validateOrigin, table) {
    for (const originCase& c : originCases) {
        SCOPED_TRACE(testing::Message() << "origin \"" << c.text << '"');
        auto result = validateOrigin(c.text);
        if (c.canonical.empty()) {
            ASSERT_TRUE(result.has_error());
            EXPECT_EQ(result.error(), make_error_code(c.refusal));
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, c.canonical);
        }
    }
}

TEST(validateOrigin, canonicalFormIsAFixedPoint) {
    for (const originCase& c : originCases) {
        if (c.canonical.empty()) continue;
        auto again = validateOrigin(c.canonical);
        ASSERT_TRUE(again.has_value()) << c.canonical;
        EXPECT_EQ(*again, c.canonical);
    }
}

TEST(validateOrigin, messages) {
    EXPECT_EQ(validateOrigin("http://example.com").error().message(), "website must use HTTPS or localhost");
    EXPECT_EQ(validateOrigin("null").error().message(), "enter the website origin only, e.g. https://example.com");
}

}  // namespace
}  // namespace quayline
