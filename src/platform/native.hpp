#pragma once
// Inside the platform layer only: the operating-system steps that the shared
// files of src/platform/ build on. Each has one definition in posix/ and one
// in windows/; the build picks the folder.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <filesystem>
#include <string_view>

namespace quayline::platform {

// Makes the listener's port its own, before it is bound.
void keepPortOurs(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

struct newFileOutcome {
    boost::system::error_code ec;
    bool created = false;  // whether a file of ours exists at the path, to be removed on failure
};

// Creates `path` exclusively (a file of that name must not exist), writes
// `contents`, flushes them to the storage device and closes the file. On
// POSIX the new file is readable and writable by its owner only.
newFileOutcome writeNewFile(const std::filesystem::path& path, std::string_view contents);

// Renames `from` over `to`, replacing it whole.
boost::system::error_code renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

void removeQuietly(const std::filesystem::path& path);

// Flushes a directory's entries (a rename) to the storage device, where the
// platform needs that; the result is not reported.
void flushDirectory(const std::filesystem::path& dir);

}  // namespace quayline::platform
