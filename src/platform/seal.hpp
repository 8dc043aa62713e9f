#pragma once
// Data sealed for the current user on disk. On Windows the system's data
// protection (DPAPI) encrypts it with a key only this user's logon opens; on
// POSIX the file's owner-only mode is the protection and the bytes pass
// through unchanged.
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace quayline::platform {

boost::system::result<std::string> sealForUser(std::string_view plain);
// Fails when the data was sealed for another user or has been altered.
boost::system::result<std::string> unsealForUser(std::string_view sealed);

}  // namespace quayline::platform
