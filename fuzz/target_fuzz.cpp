// Invariants of reading a request target on arbitrary bytes:
// - a target that Boost.URL reads as it stands is read the same, unescaped;
// - otherwise an origin form is read only as its escaped text, in which every
//   byte outside the kept set (pchar, '/', '?', '%') became "%XX" in upper
//   case and every other byte is unchanged;
// - an absolute form is never escaped;
// - the first value of a parameter is the first match of an independent walk
//   over the parameters.
#include "http/target.hpp"

#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// RFC 3986 pchar without pct-encoded, plus the three characters kept raw:
// written out here rather than taken from Boost.URL's tables.
bool kept(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapedByHand(std::string_view target) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : target) {
        if (kept(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    std::string escaped;
    const auto parsed = quayline::http::parseTarget(target, escaped);

    if (!target.starts_with('/')) {
        require(parsed.has_value() == boost::urls::parse_absolute_uri(target).has_value());
        require(escaped.empty());
        if (parsed) require(parsed->buffer() == target);
    } else if (boost::urls::parse_origin_form(target)) {
        require(parsed && parsed->buffer() == target);
    } else {
        require(escaped == escapedByHand(target));
        require(parsed.has_value() == boost::urls::parse_origin_form(escaped).has_value());
        if (parsed) require(parsed->buffer() == escaped);
    }
    if (!parsed) return 0;

    for (std::string_view key : {"h", "p", "token"}) {
        std::optional<std::string> first;
        for (auto param : parsed->params()) {
            if (param.key == key) {
                first = param.value;
                break;
            }
        }
        require(quayline::http::firstQueryValue(*parsed, key) == first);
    }
    return 0;
}
