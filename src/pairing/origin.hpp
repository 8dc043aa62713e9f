#pragma once
// Website origins in the one canonical form in which the gate, the pairing file
// and the -origin option compare them.
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace quayline {

// The canonical form of a website origin ("scheme://host[:port]"), or
// errc::origin_not_secure / errc::origin_malformed.
boost::system::result<std::string> validateOrigin(std::string_view text);

}  // namespace quayline
