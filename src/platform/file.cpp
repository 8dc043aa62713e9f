#include "platform/file.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <array>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quayline::platform {
namespace {

using boost::system::error_code;

// 64 random bits: a name no other save will pick, so one exclusive creation
// suffices.
boost::system::result<std::filesystem::path> temporaryPath(const std::filesystem::path& target,
                                                           std::string_view prefix) {
    std::array<unsigned char, 8> random{};
    if (error_code ec = randomBytes(random)) return ec;
    constexpr std::string_view hex = "0123456789abcdef";
    std::string name(prefix);
    for (unsigned char byte : random) {
        name.push_back(hex[byte >> 4]);
        name.push_back(hex[byte & 0x0F]);
    }
    std::filesystem::path dir = target.parent_path();
    return (dir.empty() ? std::filesystem::path(".") : dir) / name;
}

#ifdef _WIN32

error_code lastError() { return {static_cast<int>(::GetLastError()), boost::system::system_category()}; }

struct handleCloser {
    HANDLE handle;
    ~handleCloser() { ::CloseHandle(handle); }
};

error_code writeAll(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return lastError();
        data.remove_prefix(written);
    }
    return {};
}

using nativeFile = HANDLE;

boost::system::result<nativeFile> createExclusive(const std::filesystem::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    return file;
}

// Closes the file on every way out.
error_code writeFlushClose(HANDLE file, std::string_view contents) {
    error_code ec = writeAll(file, contents);
    if (!ec && !::FlushFileBuffers(file)) ec = lastError();
    if (!::CloseHandle(file) && !ec) ec = lastError();
    return ec;
}

error_code renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return lastError();
    return {};
}

void removeQuietly(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

}  // namespace

boost::system::result<std::string> readFile(const std::filesystem::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    handleCloser closer{file};
    std::string contents;
    std::array<char, 4096> chunk;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) return lastError();
        if (got == 0) return contents;
        contents.append(chunk.data(), got);
    }
}

#else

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

using nativeFile = int;

boost::system::result<nativeFile> createExclusive(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly);
    if (fd < 0) return lastError();
    return fd;
}

// Closes the file on every way out.
error_code writeFlushClose(int fd, std::string_view contents) {
    error_code ec = writeAll(fd, contents);
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    return ec;
}

error_code renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
}

void removeQuietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

boost::system::result<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::string contents;
    std::array<char, 4096> chunk;
    error_code ec;
    for (;;) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ec = lastError();
        if (got <= 0) break;
        contents.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (ec) return ec;
    return contents;
}

#endif

error_code replaceFile(const std::filesystem::path& target, std::string_view contents, std::string_view tempPrefix) {
    auto tmp = temporaryPath(target, tempPrefix);
    if (!tmp) return tmp.error();
    // A failed exclusive creation leaves nothing of ours to remove: the name
    // may belong to another file.
    auto file = createExclusive(*tmp);
    if (!file) return file.error();
    error_code ec = writeFlushClose(*file, contents);
    if (!ec) ec = renameOver(*tmp, target);
    // After a successful rename the name is the target's: nothing to remove.
    if (ec) removeQuietly(*tmp);
    return ec;
}

}  // namespace quayline::platform
