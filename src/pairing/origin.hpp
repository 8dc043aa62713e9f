#pragma once
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace quayline {

// The canonical form of a website origin ("scheme://host[:port]"), or
// errc::origin_not_secure / errc::origin_malformed.
boost::system::result<std::string> validateOrigin(std::string_view text);

}  // namespace quayline
