#pragma once
// The one JSON writer of the program: replies and the pairing file.
#include <boost/json/value.hpp>

#include <string>

namespace quayline {

// Compact JSON with object members in ascending byte order of their keys and
// the HTML-safe escapes (<, >, &, U+2028, U+2029).
std::string jsonText(const boost::json::value& value);

}  // namespace quayline
