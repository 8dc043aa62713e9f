// POSIX: the account file is owner-only (replaceFile creates it 0600), and
// nothing on the system keeps a per-user key to encrypt it with.
#include "platform/seal.hpp"

namespace quayline::platform {

boost::system::result<std::string> sealForUser(std::string_view plain) { return std::string(plain); }

boost::system::result<std::string> unsealForUser(std::string_view sealed) { return std::string(sealed); }

}  // namespace quayline::platform
