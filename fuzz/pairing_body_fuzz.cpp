// Invariants of reading a pairing request's body on arbitrary bytes:
// - nothing past the first maxPairingBody bytes counts;
// - a code that is found, put back into the smallest request, is found again;
// - when the prefix is one whole JSON document, Boost.JSON's plain parser
//   agrees: an object's last member named "code" in any letter case gives the
//   code, null gives none, and anything else is refused.
#include "pairing/body.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool namesCode(std::string_view name) {
    if (name.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != "code"[i] || static_cast<unsigned char>(name[i]) > 127)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quayline::maxPairingBody;
    using quayline::submittedCode;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto code = submittedCode(body);

    const std::string_view prefix = body.substr(0, maxPairingBody);
    require(submittedCode(prefix) == code);
    require(submittedCode(std::string(prefix) + "\x01{garbage") == code);

    if (code) {
        const std::string again = "{\"code\":" + boost::json::serialize(boost::json::string(*code)) + "}";
        if (again.size() <= maxPairingBody) require(submittedCode(again) == code);
    }

    boost::system::error_code ec;
    const boost::json::value whole = boost::json::parse(prefix, ec);
    if (ec) return 0;
    std::optional<std::string> expected;
    if (whole.is_null()) {
        expected = std::string();
    } else if (whole.is_object()) {
        expected = std::string();
        for (const auto& [name, value] : whole.get_object()) {
            if (!namesCode(name)) continue;
            if (value.is_string()) {
                expected = std::string(value.get_string());
            } else if (value.is_null()) {
                expected = std::string();
            } else {
                expected.reset();
                break;
            }
        }
    }
    require(code == expected);
    return 0;
}
