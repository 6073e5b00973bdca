// Checks of the subject and alternative-name lists of a parameters request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pki/ip_address.h"

namespace morwick::pki {

// The values without repeats (first occurrence kept, exact comparison), in order.
// A value that is empty after trimming white space gives
// "invalid %s %s param: '%s'" (parent name, name, the value as given).
base::Result<std::vector<std::string>> ParseParameters(std::string_view parent_name,
                                                       std::string_view name,
                                                       const std::vector<std::string>& values);

// Each value must be an IPv4 or IPv6 address ("invalid alt_names ip_addresses param: '%s'");
// repeats are removed by text, first kept.
base::Result<std::vector<IPAddress>> ParseIps(const std::vector<std::string>& values);

// Each value must be a URI reference ("invalid alt_names uris param: '%s'"); repeats
// are removed by text, first kept.
base::Result<std::vector<std::string>> ParseUris(const std::vector<std::string>& values);

// Whether `text` is a URI reference: no control characters, well-formed percent
// escapes, a valid scheme, authority (host characters, IPv6 literal, numeric port)
// and no colon in the first segment of a relative path.
bool IsUriReference(std::string_view text);

}  // namespace morwick::pki
