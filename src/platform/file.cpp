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
constexpr std::size_t randomNameBytes = 8;

std::filesystem::path directoryOf(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

boost::system::result<std::filesystem::path> temporaryPath(const std::filesystem::path& target,
                                                           std::string_view prefix) {
    std::array<unsigned char, randomNameBytes> random{};
    if (error_code ec = randomBytes(random)) return ec;
    std::string name(prefix);
    name += hexText(random);
    return directoryOf(target) / name;
}

bool temporaryName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return name.size() == 2 * randomNameBytes && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Where the links, if any, lead. A rename over the link itself would replace
// the link with a plain file; a dangling link leads to the file to create. A
// path that cannot be followed (a loop, a link the platform cannot read) is
// taken as it is.
std::filesystem::path followLinks(std::filesystem::path path) {
    constexpr int maxLinks = 40;  // the usual kernel limit on links in one lookup
    for (int i = 0; i < maxLinks; ++i) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) || ec) return path;
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

}  // namespace

error_code replaceFile(const std::filesystem::path& link, std::string_view contents, std::string_view tempPrefix) {
    const std::filesystem::path target = followLinks(link);
    auto tmp = temporaryPath(target, tempPrefix);
    if (!tmp) return tmp.error();
    // A failed exclusive creation leaves nothing of ours to remove: the name
    // may belong to another file.
    auto [ec, created] = writeNewFile(*tmp, contents);
    if (!created) return ec;
    if (!ec) ec = renameOver(*tmp, target);
    // After a successful rename the name is the target's: nothing to remove.
    if (ec) {
        removeQuietly(*tmp);
        return ec;
    }
    // The rename has happened and the new file is what stands, so a failure
    // here is not reported: that would refuse what the file already holds.
    flushDirectory(directoryOf(target));
    return {};
}

void removeStaleReplacements(const std::filesystem::path& link, std::string_view tempPrefix) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directoryOf(followLinks(link)), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (temporaryName(it->path().filename().string(), tempPrefix)) removeQuietly(it->path());
    }
}

}  // namespace quayline::platform
