// Character-set checks for X.509 strings.
#pragma once

#include <string_view>

namespace morwick::pki {

// A-Z a-z 0-9 space ' ( ) + , - . / : = ?
bool IsPrintableString(std::string_view s);
// Every byte below 0x80.
bool IsIA5String(std::string_view s);
// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace morwick::pki
