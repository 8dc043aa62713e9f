#include "http/target.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace quayline::http {

boost::urls::result<boost::urls::url_view> parseTarget(std::string_view target, std::string& escaped) {
    namespace urls = boost::urls;
    if (!target.starts_with('/')) return urls::parse_absolute_uri(target);
    auto parsed = urls::parse_origin_form(target);
    if (parsed) return parsed;
    // Escaped here rather than with Boost.URL's encode(): it asserts (Debug and ASan builds) when
    // its character set holds "%", and without it in the set it would escape "%" too, changing
    // the escapes already there.
    static constexpr urls::grammar::lut_chars targetChars = urls::pchars + urls::grammar::lut_chars("/?%");
    escaped.clear();
    for (unsigned char c : target) {
        if (targetChars(static_cast<char>(c))) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            appendHex(escaped, c, upperHexDigits);
        }
    }
    return urls::parse_origin_form(escaped);
}

std::optional<std::string> firstQueryValue(const boost::urls::url_view& target, std::string_view key) {
    const auto params = target.params();
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return std::string((*it).value);
}

}  // namespace quayline::http
