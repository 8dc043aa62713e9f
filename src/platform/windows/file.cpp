// The Windows side of file.hpp and of the steps replaceFile builds on.
#include "platform/file.hpp"
#include "platform/native.hpp"

#include "base/error.hpp"

#include <windows.h>

#include <algorithm>
#include <array>

namespace quayline::platform {
namespace {

using boost::system::error_code;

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

}  // namespace

newFileOutcome writeNewFile(const std::filesystem::path& path, std::string_view contents) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {lastError(), false};
    // Closes the file on every way out.
    error_code ec = writeAll(file, contents);
    if (!ec && !::FlushFileBuffers(file)) ec = lastError();
    if (!::CloseHandle(file) && !ec) ec = lastError();
    return {ec, true};
}

error_code renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

void removeQuietly(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

// MOVEFILE_WRITE_THROUGH has already flushed the rename.
void flushDirectory(const std::filesystem::path&) {}

boost::system::result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    handleCloser closer{file};
    // Pipes, consoles and devices are not files on a disk.
    if (::GetFileType(file) != FILE_TYPE_DISK) return make_error_code(errc::not_regular_file);
    std::string contents;
    std::array<char, 4096> chunk;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) return lastError();
        if (got == 0) return contents;
        contents.append(chunk.data(), got);
        if (contents.size() > maxBytes) return make_error_code(boost::system::errc::file_too_large);
    }
}
}  // namespace quayline::platform
