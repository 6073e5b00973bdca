/*
 * Words the pending-issuance error and attaches its details as the error's kind, so callers can
 * read the pickup ID back. The backend name, compared exactly, picks the wording.
 */
#include "transport/certificate_pending_error.h"

#include <utility>

#include "base/format.h"

namespace morwick::transport {

std::string CertificatePendingError::String() const {
  std::string prefix;
  if (backend == "ORB") {
    prefix = base::Sprintf("certificate %s is not yet issued", pickup_id);
  } else if (backend == "NEB") {
    prefix = base::Sprintf("certificate request %s is not yet issued", pickup_id);
  } else {
    prefix = base::Sprintf("certificate with pickup ID %s is not yet issued", pickup_id);
  }
  return base::Sprintf("%s, it has status %s", prefix, status.empty() ? "<unknown>" : status);
}

base::Error NewCertificatePendingError(CertificatePendingError pending) {
  // Built before `pending` is moved from below.
  std::string message = pending.String();
  return base::Error::WithKind(std::move(message), std::move(pending));
}

}  // namespace morwick::transport
