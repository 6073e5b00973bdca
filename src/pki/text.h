// Character-set checks for X.509 strings (UTF-8: base::IsValidUtf8).
#pragma once

#include <string_view>

namespace morwick::pki {

// A-Z a-z 0-9 space ' ( ) + , - . / : = ?
bool IsPrintableString(std::string_view s);
// Every byte below 0x80.
bool IsIA5String(std::string_view s);

}  // namespace morwick::pki
