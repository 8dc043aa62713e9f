// The POSIX side of file.hpp and of the steps replaceFile builds on.
#include "platform/file.hpp"
#include "platform/native.hpp"

#include "base/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quayline::platform {
namespace {

using boost::system::error_code;

error_code lastError() { return {errno, boost::system::generic_category()}; }

error_code writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The file holds bearer tokens: owner-only from the moment it exists.
constexpr mode_t ownerOnly = 0600;

}  // namespace

newFileOutcome writeNewFile(const std::filesystem::path& path, std::string_view contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly);
    if (fd < 0) return {lastError(), false};
    // Closes the file on every way out.
    error_code ec = writeAll(fd, contents);
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    return {ec, true};
}

error_code renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
}

void removeQuietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void flushDirectory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

boost::system::result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lastError();
    struct ::stat status {};
    error_code ec;
    if (::fstat(fd, &status) != 0) ec = lastError();
    else if (!S_ISREG(status.st_mode)) ec = errc::not_regular_file;
    std::string contents;
    std::array<char, 4096> chunk;
    while (!ec) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ec = lastError();
        if (got <= 0) break;
        contents.append(chunk.data(), static_cast<std::size_t>(got));
        if (contents.size() > maxBytes) ec = make_error_code(boost::system::errc::file_too_large);
    }
    ::close(fd);
    if (ec) return ec;
    return contents;
}
}  // namespace quayline::platform
