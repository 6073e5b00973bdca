// The answer of a control plane that has accepted an issuance request but not yet
// issued: the caller polls again with the pickup ID. The connection library defines it;
// the bootstrap's clients and polling use it under this name.
#pragma once

#include "transport/certificate_pending_error.h"

namespace morwick::bootstrap {

using transport::CertificatePendingError;
using transport::NewCertificatePendingError;

}  // namespace morwick::bootstrap
