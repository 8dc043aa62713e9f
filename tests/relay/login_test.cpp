// The login exchange as an account relay reads and writes it, against the game library's own
// encoding of each version's packets (fixtures/login-packets.json, made by login-packets.mjs),
// and the cryptography it is built on, against known answers.
#include "login_packets.hpp"
#include "platform/crypto.hpp"
#include "relay/login.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace quayline::login {
namespace {

using bytes = std::vector<unsigned char>;

bytes hex(std::string_view text) {
    bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}
bytes hexOf(const boost::json::value& v) { return hex(v.as_string()); }

std::string hexText(std::span<const unsigned char> b) {
    std::string out;
    for (unsigned char c : b) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

const boost::json::object& library() {
    static const auto parsed = boost::json::parse(test::loginPacketsJson);
    return parsed.as_object();
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(loginStart, readsEveryFormTheLibraryWrites) {
    const std::string name(library().at("name").as_string());
    const std::string id(library().at("uuid").as_string());
    for (const auto& f : library().at("fixtures").as_array()) {
        const auto protocol = static_cast<std::uint32_t>(f.at("protocol").as_int64());
        for (const auto& packet : f.at("loginStarts").as_array()) {
            const bytes b = hexOf(packet);
            const auto start = readLoginStart(b, protocol);
            ASSERT_EQ(start.state, parsed::complete) << protocol << " " << packet;
            EXPECT_EQ(start.name, name) << protocol;
            EXPECT_EQ(start.bytes, b.size()) << protocol;
            if (start.id) {
                EXPECT_EQ(idText(*start.id), id) << protocol;
            }
            // Protocols with a required id always carry it.
            if (protocol >= requiredPlayerId) {
                EXPECT_TRUE(start.id.has_value());
            }
            // Each byte short needs more; what follows it is not its business.
            for (std::size_t n = 0; n < b.size(); ++n)
                ASSERT_EQ(readLoginStart(std::span(b).first(n), protocol).state, parsed::needMore)
                    << protocol << " " << n;
            EXPECT_EQ(readLoginStart(b + bytes{0x05, 0x00}, protocol).bytes, b.size());
        }
    }
}

TEST(loginStart, refusesWhatIsNotALoginStart) {
    const std::vector<std::pair<bytes, std::uint32_t>> cases{
        {{0x02, 0x01, 0x00}, 47},                        // another id
        {{0x01, 0x00}, 47},                              // no name
        {{0x02, 0x00, 0x00}, 47},                        // an empty name
        {{0x04, 0x00, 0x01, 'a', 'b'}, 47},              // bytes after the name
        {{0x04, 0x00, 0x01, 'a', 0x02}, 761},            // a flag that is no boolean
        {{0x03, 0x00, 0x01, 'a'}, 764},                  // the required id missing
        {bytes{0x43, 0x00, 0x41} + bytes(65, 'a'), 47},  // a name over 64 bytes
        {{0xFF, 0xFF, 0x7F}, 47},                        // longer than any Login Start
        {{0x80, 0x80, 0x80, 0x01}, 47},                  // a length in 4 bytes
    };
    for (const auto& [b, protocol] : cases)
        EXPECT_EQ(readLoginStart(b, protocol).state, parsed::malformed) << hexText(b);
}

TEST(encryptionResponse, isTheLibrarysPacketByteForByte) {
    const bytes secret = hexOf(library().at("encryptedSecret"));
    const bytes token = hexOf(library().at("encryptedToken"));
    for (const auto& f : library().at("fixtures").as_array()) {
        const auto protocol = static_cast<std::uint32_t>(f.at("protocol").as_int64());
        EXPECT_EQ(hexText(encryptionResponse(protocol, false, secret, token)), f.at("encryptionResponse").as_string())
            << protocol;
        // With compression on, the same behind a data length of 0 inside the frame.
        const bytes framed = hexOf(f.at("encryptionResponse"));
        const bytes compressed = encryptionResponse(protocol, true, secret, token);
        EXPECT_EQ(compressed.size(), framed.size() + 1) << protocol;
        EXPECT_EQ(compressed[2], 0x00) << protocol;
    }
}

TEST(follower, findsTheLibrarysEncryptionRequest) {
    const bytes key = hexOf(library().at("publicKey"));
    const bytes token = hexOf(library().at("verifyToken"));
    const bytes disconnect{0x03, 0x00, 0x01, 'x'};
    const bytes plugin{0x05, 0x04, 0x01, 0x01, 'c', 0x00};
    for (const auto& f : library().at("fixtures").as_array()) {
        const auto protocol = static_cast<std::uint32_t>(f.at("protocol").as_int64());
        for (const bool authenticate : {true, false}) {
            const auto& packet = f.at(authenticate ? "encryptionRequest" : "encryptionRequestWithoutAuthentication");
            if (packet.is_null()) continue;
            const bytes request = hexOf(packet);
            // A plugin request before it passes; the request itself is found whole.
            const bytes stream = plugin + request;
            follower fol(protocol);
            auto step = fol.next(stream);
            ASSERT_EQ(step.what, follower::outcome::pass) << protocol;
            EXPECT_EQ(step.bytes, plugin.size());
            for (std::size_t n = 0; n < request.size(); ++n)
                ASSERT_EQ(fol.next(std::span(request).first(n)).what, follower::outcome::needMore) << protocol << n;
            step = fol.next(request);
            ASSERT_EQ(step.what, follower::outcome::encryption) << protocol;
            EXPECT_EQ(step.bytes, request.size());
            EXPECT_EQ(fol.request().serverId, "");
            EXPECT_EQ(fol.request().publicKey, key);
            EXPECT_EQ(fol.request().verifyToken, token);
            EXPECT_EQ(fol.request().authenticate, authenticate) << protocol;
        }
        follower ended(protocol);
        EXPECT_EQ(ended.next(disconnect).what, follower::outcome::pass);
        EXPECT_EQ(ended.next(bytes{0x02, 0x02, 0x00}).what, follower::outcome::loginOver);
    }
}

TEST(follower, followsCompressionBeforeEncryption) {
    const bytes setCompression{0x02, 0x03, 0x40};  // threshold 64
    const std::uint32_t protocol = 47;
    const auto& f = library().at("fixtures").as_array()[0];
    const bytes request = hexOf(f.at("encryptionRequest"));
    const bytes inner(request.begin() + 2, request.end());  // the request's 2-byte length dropped
    follower fol(protocol);
    ASSERT_EQ(fol.next(setCompression).what, follower::outcome::pass);
    EXPECT_TRUE(fol.compressed());
    // Compressed: a zlib stream of a stored block holding the request's content.
    bytes zlibStream{0x78,
                     0x01,
                     0x01,
                     static_cast<unsigned char>(inner.size()),
                     static_cast<unsigned char>(inner.size() >> 8),
                     static_cast<unsigned char>(~inner.size()),
                     static_cast<unsigned char>(~inner.size() >> 8)};
    zlibStream = zlibStream + inner + bytes{0, 0, 0, 0};  // its check value is the page's to read
    bytes body =
        bytes{static_cast<unsigned char>(0x80 | (inner.size() & 0x7F)), static_cast<unsigned char>(inner.size() >> 7)} +
        zlibStream;
    const bytes packet =
        bytes{static_cast<unsigned char>(0x80 | (body.size() & 0x7F)), static_cast<unsigned char>(body.size() >> 7)} +
        body;
    const auto step = fol.next(packet);
    ASSERT_EQ(step.what, follower::outcome::encryption);
    EXPECT_EQ(step.bytes, packet.size());
    EXPECT_EQ(fol.request().publicKey, hexOf(library().at("publicKey")));
    // A login success in compressed framing ends the login.
    follower other(protocol);
    other.next(setCompression);
    EXPECT_EQ(other.next(bytes{0x03, 0x00, 0x02, 0x00}).what, follower::outcome::loginOver);
}

TEST(follower, refusesMalformedAndOversized) {
    const auto requestWith = [](bytes fields) {
        return bytes{static_cast<unsigned char>(fields.size() + 1), 0x01} + fields;
    };
    // id, an empty server id, a key of 601 bytes, a 4-byte token: 610 bytes.
    const bytes bigKey = bytes{0xE2, 0x04, 0x01, 0x00, 0xD9, 0x04} + bytes(601, 0x30) + bytes{0x04, 1, 2, 3, 4};
    const std::vector<std::pair<std::string, bytes>> malformed{
        {"request with bytes after its fields", requestWith({0x00, 0x01, 0x30, 0x01, 0x01, 0x00})},
        {"request whose key runs past its end", requestWith({0x00, 0x09, 0x30})},
        {"verify token over 64 bytes", requestWith(bytes{0x00, 0x01, 0x30, 0x41} + bytes(65, 1))},
        {"length 0", {0x00}},
        {"length in 4 bytes", {0x80, 0x80, 0x80, 0x01}},
        {"request over 1 KiB", bytes{0x81, 0x08, 0x01} + bytes(1024, 0)},
        {"set compression with bytes after", {0x03, 0x03, 0x01, 0x00}},
    };
    for (const auto& [name, b] : malformed) EXPECT_EQ(follower(47).next(b).what, follower::outcome::malformed) << name;
    EXPECT_EQ(follower(47).next(bigKey).what, follower::outcome::badKey);
}

TEST(serverHash, isTheGamesSignedHexadecimal) {
    // SHA-1 of the names, as the game's documentation of its server hash gives them.
    const std::vector<std::pair<std::string, std::string>> known{
        {"Notch", "4ed1f46bbe04bc756bcb17c0c7ce3e4632f06a48"},
        {"jeb_", "-7c9d5b0044c130109a5d7b5fb5c317c02b4e28c1"},
        {"simon", "88e16a1019277b15d58faf0541e11910eb756f6"},
    };
    for (const auto& [text, expected] : known) {
        const auto digest =
            platform::sha1({std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())});
        ASSERT_TRUE(digest) << text;
        EXPECT_EQ(signedHex(*digest), expected) << text;
    }
    std::array<unsigned char, 20> edge{};
    EXPECT_EQ(signedHex(edge), "0");
    edge.fill(0xFF);
    EXPECT_EQ(signedHex(edge), "-1");
    edge.fill(0);
    edge[0] = 0x80;
    EXPECT_EQ(signedHex(edge), "-8000000000000000000000000000000000000000");
}

TEST(streamCipher, isAes128Cfb8WithTheKeyAsIv) {
    // From `openssl enc -aes-128-cfb8` with the same key as key and IV.
    const bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = "Minecraft login, as the game encrypts it";
    const bytes expected = hex("47a80c00b25ea2e73ee54550a20206529354998c5f0753d25ea66324856a9911641dfe6c5286ffd2");
    auto encrypt = platform::streamCipher::make(std::span<const unsigned char, 16>(key.data(), 16),
                                                platform::streamCipher::direction::encrypt);
    auto decrypt = platform::streamCipher::make(std::span<const unsigned char, 16>(key.data(), 16),
                                                platform::streamCipher::direction::decrypt);
#ifdef _WIN32
    // Windows makes CFB8 of CNG's CFB with a message block length of one byte; wine's BCrypt knows
    // no such length (and its CFB takes whole blocks only).
    if (!encrypt || !decrypt) GTEST_SKIP() << "wine's BCrypt has no CFB8 (no message block length of 1)";
#endif
    ASSERT_TRUE(encrypt && decrypt);
    bytes b(plain.begin(), plain.end());
    // In pieces of uneven size: the stream goes on across calls.
    ASSERT_FALSE(encrypt->apply(std::span(b).first(1)));
    ASSERT_FALSE(encrypt->apply(std::span(b).subspan(1, 16)));
    ASSERT_FALSE(encrypt->apply(std::span(b).subspan(17)));
    EXPECT_EQ(hexText(b), hexText(expected));
    ASSERT_FALSE(decrypt->apply(std::span(b).first(20)));
    ASSERT_FALSE(decrypt->apply(std::span(b).subspan(20)));
    EXPECT_EQ(std::string(b.begin(), b.end()), plain);
}

TEST(rsaEncrypt, takesOnlyAnRsaPublicKey) {
    // A throwaway 1024-bit key, the size the game's servers use.
    const bytes key = hex(
        "30819f300d06092a864886f70d010101050003818d0030818902818100ad5e145b9b7ad1478747517a7582462b570e9bcaa7b5a73b481f"
        "ff6eb3bcc6e2da4886bc152668516a2199af8e06ad2dc4054dec50f847c83255e569ce7ddece07b8e423cfddef5197178ca998adf991b6"
        "70f068ff58a64e14dad9c6b3a1e53a66a954f2ddc6e9b5ddb3fd40810b954ef721211468208d0ebd80af597ddf4d2d0203010001");
    const auto encrypted = platform::rsaEncrypt(key, bytes(16, 1));
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->size(), 128u);
    EXPECT_NE(*encrypted, *platform::rsaEncrypt(key, bytes(16, 1)));  // padded at random
    EXPECT_TRUE(platform::rsaEncrypt(key, bytes(117, 1)));            // the most PKCS#1 v1.5 leaves room for
    EXPECT_FALSE(platform::rsaEncrypt(key, bytes(118, 1)));
    EXPECT_FALSE(platform::rsaEncrypt(key + bytes{0}, bytes(16, 1)));  // bytes after the key
    const bytes notAKey = hexOf(library().at("publicKey"));
    EXPECT_FALSE(platform::rsaEncrypt(notAKey, bytes(16, 1)));
    EXPECT_FALSE(platform::rsaEncrypt({}, bytes(16, 1)));
}

}  // namespace
}  // namespace quayline::login
