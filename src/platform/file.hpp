#pragma once
// Whole-file reads and durable whole-file replacement.
#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quayline::platform {

// The whole content of the file, after following links. A file that does not
// exist, or a directory on its path that does not exist, compares equal to
// boost::system::errc::no_such_file_or_directory. Anything but a regular file
// (a FIFO would block, a device could be read without end) fails with
// errc::not_regular_file, and a file longer than `maxBytes` with
// boost::system::errc::file_too_large, without reading past that length.
boost::system::result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces the file at `target` with `contents`, so that a reader (or a crash,
// or a power cut) sees either the old file or the whole new one: writes a new
// file named `tempPrefix` plus 16 random hexadecimal digits in the target's
// directory, created exclusively, flushes it to the storage device, renames it
// over the target and, on POSIX, flushes the directory. The temporary file is
// removed on every way out. A `target` that is a link stays one: the file it
// leads to is replaced, from beside it. On POSIX the new file is readable and
// writable by its owner only.
boost::system::error_code replaceFile(const std::filesystem::path& target, std::string_view contents,
                                      std::string_view tempPrefix);

// Removes the temporary files that replaceFile, cut short (a process killed
// mid-save), left beside `target`: exactly the names it makes, nothing else.
// Only while no other process can be replacing `target`.
void removeStaleReplacements(const std::filesystem::path& target, std::string_view tempPrefix);

}  // namespace quayline::platform
