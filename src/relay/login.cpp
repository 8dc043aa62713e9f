#include "relay/login.hpp"

#include "relay/varint.hpp"

#include <boost/beast/zlib/inflate_stream.hpp>

#include <algorithm>

namespace quayline::login {
namespace {

// The login's packet ids that the relay reads: the rest pass by their length.
constexpr std::uint32_t loginStartId = 0x00;
constexpr std::uint32_t encryptionRequestId = 0x01;
constexpr std::uint32_t encryptionResponseId = 0x01;
constexpr std::uint32_t loginSuccessId = 0x02;
constexpr std::uint32_t setCompressionId = 0x03;

// The game never writes a packet length in more than 3 bytes (2 MiB).
constexpr std::size_t maxLengthBytes = 3;

// Reads the fields of one whole packet; any field that runs past its end, or breaks its bound,
// fails the reading for good.
class fields {
public:
    explicit fields(std::span<const unsigned char> packet) : bytes_(packet) {}

    bool failed() const { return failed_; }
    bool atEnd() const { return !failed_ && at_ == bytes_.size(); }

    std::uint32_t number() {
        if (failed_) return 0;
        const varint v = readVarint(bytes_, at_, bytes_.size());
        if (v.state != varintState::complete) return fail(), 0;
        at_ = v.next;
        return v.value;
    }
    std::span<const unsigned char> fixed(std::size_t n) {
        if (failed_ || bytes_.size() - at_ < n) return fail(), std::span<const unsigned char>();
        const auto taken = bytes_.subspan(at_, n);
        at_ += n;
        return taken;
    }
    // A byte array or string behind its VarInt length.
    std::span<const unsigned char> prefixed(std::size_t maxBytes) {
        const std::uint32_t n = number();
        if (n > maxBytes) return fail(), std::span<const unsigned char>();
        return fixed(n);
    }
    bool flag() {
        const auto b = fixed(1);
        if (failed_) return false;
        if (b[0] > 1) fail();
        return b[0] == 1;
    }

private:
    void fail() { failed_ = true; }

    std::span<const unsigned char> bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

std::string text(std::span<const unsigned char> b) { return {b.begin(), b.end()}; }

// The start of a zlib stream, inflated into `out` as far as `in` and `out` go: how many bytes
// came out, or nothing when the stream is not zlib's deflate. The check value at the end is left
// to the page, which reads the packet whole.
std::optional<std::size_t> inflatePrefix(std::span<const unsigned char> in, std::span<unsigned char> out) {
    namespace zlib = boost::beast::zlib;
    if (in.size() < 2) return std::nullopt;
    const unsigned method = in[0] & 0x0F, window = in[0] >> 4, header = in[0] * 256u + in[1];
    constexpr unsigned presetDictionary = 0x20;
    if (method != 8 || window > 7 || header % 31 != 0 || (in[1] & presetDictionary) != 0) return std::nullopt;
    zlib::inflate_stream inflater;
    zlib::z_params z;
    z.next_in = in.data() + 2;
    z.avail_in = in.size() - 2;
    z.next_out = out.data();
    z.avail_out = out.size();
    boost::system::error_code ec;
    inflater.write(z, zlib::Flush::sync, ec);
    if (ec && ec != zlib::error::end_of_stream && ec != zlib::error::need_buffers) return std::nullopt;
    return z.total_out;
}

void appendVarint(std::vector<unsigned char>& out, std::uint32_t value) {
    do {
        const auto low = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        out.push_back(value != 0 ? static_cast<unsigned char>(low | 0x80) : low);
    } while (value != 0);
}

void appendPrefixed(std::vector<unsigned char>& out, std::span<const unsigned char> bytes) {
    appendVarint(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

loginStart readLoginStart(std::span<const unsigned char> bytes, std::uint32_t protocol) {
    const varint length = readVarint(bytes, 0, std::min(bytes.size(), maxLengthBytes));
    if (length.state == varintState::runsOut && bytes.size() < maxLengthBytes) return {};
    if (length.state != varintState::complete || length.value > maxLoginStartBytes) return {parsed::malformed};
    const std::size_t end = length.next + length.value;
    if (bytes.size() < end) return {};

    fields f(bytes.subspan(length.next, length.value));
    loginStart start{parsed::complete};
    if (f.number() != loginStartId) return {parsed::malformed};
    start.name = text(f.prefixed(maxNameBytes));
    if (protocol >= keySignatures && protocol < keySignaturesDropped && f.flag()) {
        f.fixed(8);                      // expiry time
        f.prefixed(maxLoginStartBytes);  // public key
        f.prefixed(maxLoginStartBytes);  // its signature
    }
    const bool idFollows = protocol >= requiredPlayerId || (protocol >= optionalPlayerId && f.flag());
    if (idFollows) {
        const auto id = f.fixed(16);
        if (!f.failed()) std::copy(id.begin(), id.end(), start.id.emplace().begin());
    }
    if (!f.atEnd() || start.name.empty()) return {parsed::malformed};
    start.bytes = end;
    return start;
}

follower::step follower::next(std::span<const unsigned char> bytes) {
    if (passLeft_ > 0) {
        if (bytes.empty()) return {outcome::needMore};
        const std::size_t n = std::min(passLeft_, bytes.size());
        passLeft_ -= n;
        return {outcome::pass, n};
    }
    const varint length = readVarint(bytes, 0, std::min(bytes.size(), maxLengthBytes));
    if (length.state == varintState::runsOut && bytes.size() < maxLengthBytes) return {outcome::needMore};
    if (length.state != varintState::complete || length.value == 0) return {outcome::malformed};
    const std::size_t packetBytes = length.next + length.value;
    const std::size_t here = std::min(bytes.size(), packetBytes);

    std::size_t contentStart = length.next;
    std::uint32_t inflatedBytes = 0;  // 0: not compressed
    if (compressed()) {
        const varint dataLength = readVarint(bytes, contentStart, here);
        if (dataLength.state == varintState::runsOut && here < packetBytes) return {outcome::needMore};
        if (dataLength.state != varintState::complete) return {outcome::malformed};
        contentStart = dataLength.next;
        inflatedBytes = dataLength.value;
    }

    std::array<unsigned char, maxInspectedPacketBytes> inflated;
    std::span<const unsigned char> content;
    if (inflatedBytes == 0) {
        content = bytes.subspan(contentStart, here - contentStart);
    } else {
        // The id needs the compressed stream's first bytes; a packet that is read needs all of it.
        if (here < packetBytes && here - contentStart < maxInspectedPacketBytes) return {outcome::needMore};
        const auto out = std::span(inflated).first(std::min<std::size_t>(inflatedBytes, inflated.size()));
        const auto n = inflatePrefix(bytes.subspan(contentStart, here - contentStart), out);
        if (!n || *n == 0) return {outcome::malformed};
        content = out.first(*n);
    }

    const varint id = readVarint(content, 0, content.size());
    if (id.state == varintState::runsOut && here < packetBytes) return {outcome::needMore};
    if (id.state != varintState::complete) return {outcome::malformed};
    if (id.value == loginSuccessId) return {outcome::loginOver};
    if (id.value != encryptionRequestId && id.value != setCompressionId) {
        passLeft_ = packetBytes;
        return next(bytes);
    }
    // A packet to read: bounded, and whole.
    if (packetBytes > maxInspectedPacketBytes || inflatedBytes > maxInspectedPacketBytes) return {outcome::malformed};
    if (here < packetBytes) return {outcome::needMore};
    if (inflatedBytes != 0 && content.size() != inflatedBytes) return {outcome::malformed};
    return inspect(content.subspan(id.next), packetBytes, id.value);
}

follower::step follower::inspect(std::span<const unsigned char> body, std::size_t packetBytes, std::uint32_t id) {
    fields f(body);
    if (id == setCompressionId) {
        threshold_ = static_cast<std::int32_t>(f.number());  // negative: compression off again
        if (!f.atEnd()) return {outcome::malformed};
        return {outcome::pass, packetBytes};
    }
    encryptionRequest r;
    r.serverId = text(f.prefixed(maxServerIdBytes));
    const std::uint32_t keyBytes = f.number();
    if (keyBytes > maxServerKeyBytes) return {outcome::badKey};
    const auto key = f.fixed(keyBytes);
    r.publicKey.assign(key.begin(), key.end());
    const auto token = f.prefixed(maxVerifyTokenBytes);
    r.verifyToken.assign(token.begin(), token.end());
    if (protocol_ >= authenticateFlag) r.authenticate = f.flag();
    if (!f.atEnd()) return {outcome::malformed};
    request_ = std::move(r);
    return {outcome::encryption, packetBytes};
}

std::vector<unsigned char> encryptionResponse(std::uint32_t protocol, bool compressed,
                                              std::span<const unsigned char> encryptedSecret,
                                              std::span<const unsigned char> encryptedToken) {
    std::vector<unsigned char> body;
    if (compressed) body.push_back(0x00);  // data length 0: sent uncompressed
    body.push_back(encryptionResponseId);
    appendPrefixed(body, encryptedSecret);
    if (protocol >= keySignatures && protocol < keySignaturesDropped)
        body.push_back(0x01);  // a verify token, not a signature
    appendPrefixed(body, encryptedToken);
    std::vector<unsigned char> packet;
    appendPrefixed(packet, body);
    return packet;
}

std::string signedHex(std::span<const unsigned char, 20> digest) {
    std::array<unsigned char, 20> magnitude;
    std::copy(digest.begin(), digest.end(), magnitude.begin());
    const bool negative = (digest[0] & 0x80) != 0;
    if (negative) {
        // Two's complement: invert, then add one from the lowest byte up.
        for (auto& b : magnitude) b = static_cast<unsigned char>(~b);
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it)
            if (++*it != 0) break;
    }
    std::string hex;
    for (const unsigned char b : magnitude) {
        hex += hexDigits[b >> 4];
        hex += hexDigits[b & 0x0F];
    }
    const auto first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    return negative ? "-" + hex : hex;
}

std::string idText(const playerId& id) {
    std::string hex;
    for (const unsigned char b : id) {
        hex += hexDigits[b >> 4];
        hex += hexDigits[b & 0x0F];
    }
    return hex;
}

}  // namespace quayline::login
