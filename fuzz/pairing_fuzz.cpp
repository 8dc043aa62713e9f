// Invariants of the website-origin check and the token codec on arbitrary
// bytes:
// - an accepted origin is "https://" or "http://" and a host, and its
//   canonical form is accepted unchanged;
// - an accepted plain-http origin names one of the loopback hosts;
// - decoding base64url never yields more than 3 bytes per 4 characters, and
//   encoding what it yields gives the same characters back, CR and LF aside,
//   once the unused bits are cleared.
#include "pairing/base64url.hpp"
#include "pairing/origin.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void checkOrigin(std::string_view text) {
    auto canonical = quayline::validateOrigin(text);
    if (!canonical) return;
    const std::string& c = *canonical;
    require(c.starts_with("https://") || c.starts_with("http://"));
    require(c.size() > std::string_view(c.starts_with("https://") ? "https://" : "http://").size());
    require(c.find_first_of("?#@") == std::string::npos);
    auto again = quayline::validateOrigin(c);
    require(again && *again == c);
    if (c.starts_with("http://")) {
        std::string_view hostAndPort = std::string_view(c).substr(7);
        std::size_t end = hostAndPort.starts_with('[') ? hostAndPort.find(']') + 1 : hostAndPort.find(':');
        std::string_view host = hostAndPort.substr(0, end);
        require(host == "localhost" || host == "127.0.0.1" || host == "[::1]");
    }
}

void checkBase64Url(std::string_view text) {
    auto bytes = quayline::decodeBase64Url(text);
    if (!bytes) return;
    std::string characters;
    for (char ch : text)
        if (ch != '\r' && ch != '\n') characters.push_back(ch);
    require(bytes->size() == characters.size() * 3 / 4);
    std::string encoded = quayline::encodeBase64Url(*bytes);
    require(encoded.size() == characters.size());
    // Only the last character may differ, in the bits that carry no data.
    require(encoded.substr(0, encoded.empty() ? 0 : encoded.size() - 1) ==
            characters.substr(0, characters.empty() ? 0 : characters.size() - 1));
    require(quayline::decodeBase64Url(encoded) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkOrigin(text);
    checkBase64Url(text);
    return 0;
}
