// The answer of a control plane that has accepted an issuance request but not yet
// issued: the caller polls again with the pickup ID.
#pragma once

#include <string>

#include "base/error.h"

namespace morwick::transport {

// The kind of a pending-issuance error; recognise it with Error::As, also through
// wrapping. Thread safety: plain value.
struct CertificatePendingError {
  // A short name of the issuing side: "ORB", "NEB", or another name such as "Morwick".
  std::string backend;
  std::string pickup_id;
  // The control plane's status word; may be empty.
  std::string status;

  // "<prefix>, it has status <status>" where the prefix depends on the backend:
  // "certificate <id> is not yet issued" (ORB), "certificate request <id> is not yet
  // issued" (NEB), else "certificate with pickup ID <id> is not yet issued"; an empty
  // status reads "<unknown>".
  std::string String() const;
};

// An error of kind CertificatePendingError whose message is pending.String().
base::Error NewCertificatePendingError(CertificatePendingError pending);

}  // namespace morwick::transport
