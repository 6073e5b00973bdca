// Reading the subject name of a request from its DER.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "pki/name.h"

namespace morwick::pki {

// The six attributes of the DER name `der`, as the subject of a request is read: the
// last common name, and the others in order. Values of types other than the string
// types are skipped; NumericString and T61String are read as Latin-1, BMPString as
// UCS-2; a PrintableString may also hold "*" and "&". The name must be in the
// distinguished encoding and hold only what X.509 names may hold (what OpenSSL
// decodes as a name); a malformed value of any attribute, or a malformed text of one
// of the six, makes it invalid. Error: "malformed name".
base::Result<Name> ReadName(std::span<const uint8_t> der);

}  // namespace morwick::pki
