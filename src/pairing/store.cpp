#include "pairing/store.hpp"

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "pairing/origin.hpp"
#include "pairing/token.hpp"
#include "platform/file.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quayline {
namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::string_view temporaryPrefix = ".bridge-pairings-";
// A file this program writes holds at most 32 entries of a few hundred bytes;
// this leaves room for thousands of hand-added ones and bounds what a wrong
// path can make start-up read.
constexpr std::size_t maxPairingFileBytes = std::size_t{1024} * 1024;

bool isCanonicalOrigin(std::string_view text) {
    auto canonical = validateOrigin(text);
    return canonical && *canonical == text;
}

enum class layout { readable, compact };

// Entries in ascending byte order of the origins (the map's own order). The
// readable layout puts one entry on each line, so that the file diffs cleanly
// and reads well by hand; the compact one spends no byte on layout.
std::string pairingFileText(const pairingSet& set, layout form) {
    if (set.empty()) return "{}";
    const bool readable = form == layout::readable;
    std::string text = readable ? "{\n" : "{";
    for (auto it = set.begin(); it != set.end(); ++it) {
        if (it != set.begin()) text += readable ? ",\n" : ",";
        if (readable) text += "  ";
        text += jsonText(json::string_view(it->first));
        text += readable ? ": " : ":";
        text += jsonText(json::string_view(it->second));
    }
    text += readable ? "\n}" : "}";
    return text;
}

}  // namespace

result<pairingSet> loadPairings(const std::filesystem::path& path) {
    auto text = platform::readFile(path, maxPairingFileBytes);
    if (!text) {
        if (text.error() == boost::system::errc::no_such_file_or_directory) return pairingSet{};
        return text.error();
    }

    error_code ec;
    json::value document = json::parse(*text, ec);
    if (ec) return ec;
    if (document.is_null()) return pairingSet{};
    if (!document.is_object()) return make_error_code(json::error::not_object);

    // The parser has already kept the later value of a repeated name.
    pairingSet set;
    for (const auto& [origin, token] : document.get_object()) {
        if (!token.is_string()) return make_error_code(json::error::not_string);
        set.emplace(origin, token.get_string());
    }
    // No partial set: one bad entry refuses the whole file.
    for (const auto& [origin, token] : set) {
        if (!isCanonicalOrigin(origin) || !isToken(token)) return make_error_code(errc::invalid_saved_pairing);
    }
    return set;
}

error_code savePairings(const std::filesystem::path& path, const pairingSet& set) {
    if (path.empty()) return {};
    // Never a file that the next start would refuse to load: a set that fits
    // only without the layout (thousands of hand-added entries) is written
    // compact, and one that does not fit at all leaves the file as it is.
    std::string text = pairingFileText(set, layout::readable);
    if (text.size() > maxPairingFileBytes) text = pairingFileText(set, layout::compact);
    if (text.size() > maxPairingFileBytes) return make_error_code(errc::pairing_file_full);
    return platform::replaceFile(path, text, temporaryPrefix);
}

void removeStaleTemporaryFiles(const std::filesystem::path& path) {
    if (path.empty()) return;
    platform::removeStaleReplacements(path, temporaryPrefix);
}

}  // namespace quayline
