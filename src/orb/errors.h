// The error kinds of the certificate-service client library (the ORB connector and
// the zone checks). Each kind has one sentinel text that messages start with, written
// by "%w" so that callers recognise the kind with Error::Is<K>() through wrapping.
#pragma once

#include "base/error.h"

namespace morwick::orb {

// Data that the caller supplied is not usable (a bad transport::URL, an unknown key type).
struct UserDataError {};
// The platform refused the credentials.
struct AuthError {};
// The zone's policy folder does not exist.
struct ZoneNotFoundError {};
// The certificate object does not exist, or the account may not see it
// (`ErrCertNotFound`).
struct CertNotFoundError {};
// A retrieval with a positive time-out ran out of time.
struct RetrieveTimeoutError {};

// The sentinels: "rokam error: your data contains problems", "rokam error: auth error",
// "rokam error: zone not found", "rokam error: can't find certificate",
// "rokam error: certificate retrieve timeout".
base::Error ErrUserData();
base::Error ErrAuth();
base::Error ErrZoneNotFound();
base::Error ErrCertNotFound();
base::Error ErrRetrieveTimeout();

}  // namespace morwick::orb
