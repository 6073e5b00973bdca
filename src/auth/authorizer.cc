/*
 * Checks a requested policy name against an authorizer's set, and builds that set from an optional
 * configured list.
 */
#include "auth/authorizer.h"

#include "base/format.h"

namespace morwick::auth {

base::Status Authorizer::Allowed(const CertificateRequestOptions& options) const {
  if (allowed_policies.Has(options.policy_name)) return base::Ok();
  return base::Fail("not allowed to use policy named %q", options.policy_name);
}

Authorizer NewAuthorizer(const std::optional<std::vector<std::string>>& allowed_policies) {
  Authorizer authorizer;
  // An absent list leaves the default Set::All() untouched, whereas an empty one filters it with
  // an empty set.
  if (allowed_policies) {
    Set allowed = Set::Of({});
    for (const std::string& name : *allowed_policies) allowed.Add(name);
    authorizer.allowed_policies.Filter(allowed);
  }
  return authorizer;
}

}  // namespace morwick::auth
