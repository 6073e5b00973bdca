// Decides which issuance policies a caller may use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/set.h"
#include "base/error.h"

namespace morwick::auth {

// The policy a request asks for.
struct CertificateRequestOptions {
  std::string policy_name;
};

// Thread safety: immutable once built; Allowed is safe for concurrent use.
struct Authorizer {
  Set allowed_policies = Set::All();

  // Succeeds when allowed_policies has the requested policy; otherwise fails
  // with `not allowed to use policy named "<name>"`.
  base::Status Allowed(const CertificateRequestOptions& options) const;
};

// An authorizer that allows every policy, narrowed to `allowed_policies` when
// the list is present (an empty list allows none).
Authorizer NewAuthorizer(const std::optional<std::vector<std::string>>& allowed_policies);

}  // namespace morwick::auth
