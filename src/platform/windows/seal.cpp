// Windows: the data protection API (CryptProtectData), keyed to the user's
// logon, so that another user of the computer, or a copy of the file taken
// elsewhere, cannot read the account.
#include "platform/seal.hpp"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <limits>

namespace quayline::platform {
namespace {

using boost::system::error_code;

error_code lastError() { return {static_cast<int>(::GetLastError()), boost::system::system_category()}; }

boost::system::result<std::string> transform(std::string_view in, bool seal) {
    if (in.size() > std::numeric_limits<DWORD>::max()) return make_error_code(boost::system::errc::value_too_large);
    DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB output{};
    // No prompt: the bridge runs in a console, and a dialog would stall it.
    BOOL done =
        seal ? ::CryptProtectData(&input, L"Quayline account", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                  &output)
             : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!done) return lastError();
    std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::SecureZeroMemory(output.pbData, output.cbData);
    ::LocalFree(output.pbData);
    return out;
}

}  // namespace

boost::system::result<std::string> sealForUser(std::string_view plain) { return transform(plain, true); }

boost::system::result<std::string> unsealForUser(std::string_view sealed) { return transform(sealed, false); }

}  // namespace quayline::platform
