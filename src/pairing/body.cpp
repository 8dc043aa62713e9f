#include "pairing/body.hpp"

#include "base/text.hpp"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

namespace quayline {
namespace {

namespace json = boost::json;

bool isCodeMember(std::string_view name) {
    constexpr std::string_view code = "code";
    if (name.size() != code.size()) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (lowerAscii(name[i]) != code[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> submittedCode(std::string_view body) {
    body = body.substr(0, maxPairingBody);
    json::parse_options options;
    options.max_depth = maxPairingBody;  // whatever nesting fits in the prefix
    json::stream_parser parser({}, options);
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (ec || !parser.done()) return std::nullopt;

    json::value request = parser.release();
    if (request.is_null()) return std::string();
    if (!request.is_object()) return std::nullopt;
    // Spellings that differ only in letter case name the same member; the
    // last one in the object wins, as a repeated exact spelling does.
    std::string code;
    for (const auto& [name, value] : request.get_object()) {
        if (!isCodeMember(name)) continue;
        if (value.is_string()) code = value.get_string();
        else if (value.is_null()) code.clear();
        else return std::nullopt;
    }
    return code;
}

}  // namespace quayline
