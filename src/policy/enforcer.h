// The policy enforcer: turns requests into certificate templates under named
// issuance policies.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "keys/key_config.h"
#include "log/logger.h"
#include "pki/template.h"
#include "policy/request.h"

namespace morwick::policy {

// Thread safety: read-only after construction; safe for concurrent use.
class PolicyEnforcer {
 public:
  virtual ~PolicyEnforcer() = default;

  // Checks the request of `input` against the policy named `policy_name` and
  // returns the template to sign. Errors: those of the input, "no policies
  // defined", "a policy must be specified", "policy not found", and those of
  // the checks.
  virtual base::Result<pki::CertificateTemplate> EnforcePolicy(std::string_view policy_name,
                                                               const Input& input) const = 0;

  // The key configuration of the policy's default key algorithm. Errors:
  // "policy not found: <name>", and those of KeyConfigFromX509.
  virtual base::Result<keys::KeyConfig> GetPolicyKeyAlgorithmDefaults(
      std::string_view policy_name) const = 0;
};

// Parses `policies` (already validated) into an enforcer; the first parse
// error is returned. `clock` gives the issuance time and must outlive the enforcer.
base::Result<std::shared_ptr<const PolicyEnforcer>> NewEnforcer(
    const log::Logger& logger, const std::vector<config::Policy>& policies,
    const base::Clock& clock = base::SystemClock());

}  // namespace morwick::policy
