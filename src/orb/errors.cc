/*
 * Pairs each sentinel text with its empty kind struct and returns a new base::Error by value on
 * each call, so there is no shared object whose initialisation order could matter to callers.
 */
#include "orb/errors.h"

namespace morwick::orb {

base::Error ErrUserData() {
  return base::Error::WithKind("rokam error: your data contains problems", UserDataError{});
}
base::Error ErrAuth() { return base::Error::WithKind("rokam error: auth error", AuthError{}); }
base::Error ErrZoneNotFound() {
  return base::Error::WithKind("rokam error: zone not found", ZoneNotFoundError{});
}
base::Error ErrCertNotFound() {
  return base::Error::WithKind("rokam error: can't find certificate", CertNotFoundError{});
}
base::Error ErrRetrieveTimeout() {
  return base::Error::WithKind("rokam error: certificate retrieve timeout", RetrieveTimeoutError{});
}

}  // namespace morwick::orb
