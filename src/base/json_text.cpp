#include "base/json_text.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace quayline {
namespace {

namespace json = boost::json;

// Writes `value` with object members sorted, recursively.
void writeSorted(const json::value& value, std::string& out) {
    if (!value.is_object()) {
        out += json::serialize(value);
        return;
    }
    const auto& object = value.get_object();
    std::vector<const json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += '{';
    for (const auto* member : members) {
        if (out.back() != '{') out += ',';
        out += json::serialize(json::string_view(member->key()));
        out += ':';
        writeSorted(member->value(), out);
    }
    out += '}';
}

// JSON text holds these only inside strings, so escaping them afterwards is
// safe: a reply can then be embedded in HTML without being read as markup.
std::string htmlSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && text.compare(i, 3, "\xE2\x80\xA8") == 0) out += "\\u2028", i += 2;
        else if (c == '\xE2' && text.compare(i, 3, "\xE2\x80\xA9") == 0) out += "\\u2029", i += 2;
        else out += c;
    }
    return out;
}

}  // namespace

std::string jsonText(const json::value& value) {
    std::string out;
    writeSorted(value, out);
    return htmlSafe(out);
}

}  // namespace quayline
