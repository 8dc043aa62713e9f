#pragma once
// The game's login exchange as an account relay follows it: the page's Login Start, the game
// server's packets up to its Encryption Request or the end of the login, and the Encryption
// Response the bridge sends in the page's place. Only what that needs is read; every other packet
// passes by its length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quayline::login {

// Protocol versions where the login's packets change.
inline constexpr std::uint32_t firstFollowed = 47;          // 1.8: VarInt lengths and Set Compression
inline constexpr std::uint32_t keySignatures = 759;         // 1.19: Login Start may sign a chat key
inline constexpr std::uint32_t optionalPlayerId = 760;      // 1.19.1: then an optional player id
inline constexpr std::uint32_t keySignaturesDropped = 761;  // 1.19.3
inline constexpr std::uint32_t requiredPlayerId = 764;      // 1.20.2
inline constexpr std::uint32_t authenticateFlag = 766;      // 1.20.5: Encryption Request says whether to join
inline constexpr std::uint32_t firstSnapshot = 0x40000000;  // snapshots count from here, apart from releases

// Whether an account relay can follow the login of this protocol version.
constexpr bool followed(std::uint32_t protocol) { return protocol >= firstFollowed && protocol < firstSnapshot; }

// Bounds on what is read before a packet is parsed, far above what the game sends.
inline constexpr std::size_t maxNameBytes = 64;               // a name is at most 16 characters
inline constexpr std::size_t maxLoginStartBytes = 1024;       // 1.19's key and signature included
inline constexpr std::size_t maxServerKeyBytes = 600;         // a 4096-bit RSA key's DER is 550 bytes
inline constexpr std::size_t maxVerifyTokenBytes = 64;        // the game's is 4 bytes
inline constexpr std::size_t maxServerIdBytes = 80;           // 20 characters of up to 4 bytes
inline constexpr std::size_t maxInspectedPacketBytes = 1024;  // Encryption Request, Set Compression

using playerId = std::array<unsigned char, 16>;

enum class parsed { needMore, complete, malformed };

struct loginStart {
    parsed state = parsed::needMore;
    std::string name = {};
    std::optional<playerId> id = {};  // where the version sends one
    std::size_t bytes = 0;            // the packet's, its length prefix included
};

// The page's Login Start at the start of `bytes` (uncompressed, as every client sends it).
loginStart readLoginStart(std::span<const unsigned char> bytes, std::uint32_t protocol);

struct encryptionRequest {
    std::string serverId;
    std::vector<unsigned char> publicKey;  // DER SubjectPublicKeyInfo
    std::vector<unsigned char> verifyToken;
    bool authenticate = true;  // before 1.20.5 always
};

// The game server's login packets, as they come, up to the Encryption Request or the end of the
// login. Holds no bytes: the caller keeps what is not yet passed on and shows it again.
class follower {
public:
    explicit follower(std::uint32_t protocol) : protocol_(protocol) {}

    enum class outcome {
        pass,        // the first `bytes` go to the page as they are
        needMore,    // nothing can be decided before more bytes arrive
        encryption,  // the first `bytes` are an Encryption Request (request()), not for the page
        loginOver,   // the login has ended: everything from here on passes
        malformed,   // a packet that must be read is not what the protocol says
        badKey,      // an Encryption Request whose key is longer than any RSA key the game uses
    };
    struct step {
        outcome what;
        std::size_t bytes = 0;
    };

    // Looks at the game's bytes that have not been passed on yet, from their start.
    step next(std::span<const unsigned char> bytes);

    const encryptionRequest& request() const { return request_; }
    // Whether the game has asked for compressed packets (Set Compression).
    bool compressed() const { return threshold_ >= 0; }

private:
    step inspect(std::span<const unsigned char> body, std::size_t packetBytes, std::uint32_t id);

    std::uint32_t protocol_;
    std::int64_t threshold_ = -1;  // Set Compression's; negative: none
    std::size_t passLeft_ = 0;     // of a packet that passes, not yet passed
    encryptionRequest request_;
};

// The Encryption Response, framed as the game expects it at this point: the secret and the verify
// token, each encrypted with the server's key.
std::vector<unsigned char> encryptionResponse(std::uint32_t protocol, bool compressed,
                                              std::span<const unsigned char> encryptedSecret,
                                              std::span<const unsigned char> encryptedToken);

// A SHA-1 digest as the game writes its server hash: a signed number in lower-case hexadecimal,
// the digest's bytes read as two's complement, without leading zeros.
std::string signedHex(std::span<const unsigned char, 20> digest);

// The id in the form the session service takes: 32 lower-case hexadecimal digits.
std::string idText(const playerId& id);

}  // namespace quayline::login
