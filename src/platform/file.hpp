#pragma once
// Whole-file reads and durable whole-file replacement.
#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quayline::platform {

// The whole content of the file. A file that does not exist, or a directory
// on its path that does not exist, compares equal to
// boost::system::errc::no_such_file_or_directory.
boost::system::result<std::string> readFile(const std::filesystem::path& path);

// Replaces the file at `target` with `contents`, so that a reader (or a crash)
// sees either the old file or the whole new one: writes a new file named
// `tempPrefix` plus random characters in the target's directory, created
// exclusively, flushes it to the storage device and renames it over the
// target. The temporary file is removed on every way out. On POSIX the new
// file is readable and writable by its owner only.
boost::system::error_code replaceFile(const std::filesystem::path& target, std::string_view contents,
                                      std::string_view tempPrefix);

}  // namespace quayline::platform
