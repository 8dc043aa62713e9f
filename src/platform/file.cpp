#include "platform/file.hpp"

#include "base/text.hpp"
#include "platform/native.hpp"
#include "platform/platform.hpp"

#include <array>

namespace quayline::platform {
namespace {

using boost::system::error_code;

// 64 random bits: a name no other save will pick, so one exclusive creation
// suffices.
boost::system::result<std::filesystem::path> temporaryPath(const std::filesystem::path& target,
                                                           std::string_view prefix) {
    std::array<unsigned char, 8> random{};
    if (error_code ec = randomBytes(random)) return ec;
    std::string name(prefix);
    name += hexText(random);
    std::filesystem::path dir = target.parent_path();
    return (dir.empty() ? std::filesystem::path(".") : dir) / name;
}

}  // namespace

error_code replaceFile(const std::filesystem::path& target, std::string_view contents, std::string_view tempPrefix) {
    auto tmp = temporaryPath(target, tempPrefix);
    if (!tmp) return tmp.error();
    // A failed exclusive creation leaves nothing of ours to remove: the name
    // may belong to another file.
    auto [ec, created] = writeNewFile(*tmp, contents);
    if (!created) return ec;
    if (!ec) ec = renameOver(*tmp, target);
    // After a successful rename the name is the target's: nothing to remove.
    if (ec) removeQuietly(*tmp);
    return ec;
}

}  // namespace quayline::platform
