// A configured policy in the enforcer's own form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/iso8601.h"
#include "config/config.h"
#include "pki/key_usage.h"
#include "policy/pk_algorithm.h"
#include "policy/rule.h"

namespace morwick::policy {

struct SubjectRules {
  std::optional<Rule> common_name;
  std::optional<Rule> organization;
  std::optional<Rule> organizational_unit;
  std::optional<Rule> locality;
  std::optional<Rule> state_or_province;
  std::optional<Rule> country;
};

struct SanRules {
  std::optional<Rule> dns_names;
  std::optional<Rule> ip_addresses;
  std::optional<Rule> rfc822_names;
  std::optional<Rule> uniform_resource_identifiers;
};

// Thread safety: immutable after parsing.
struct PolicyDefinition {
  std::string id;
  std::string name;
  base::Iso8601Duration validity_period;
  std::optional<SubjectRules> subject;
  std::optional<SanRules> sans;
  pki::KeyUsage key_usages = 0;
  std::vector<pki::ExtKeyUsage> extended_key_usages;  // configured order, repeats kept
  std::vector<PKAlgorithm> allowed_key_algorithms;    // empty: any key
  PKAlgorithm default_key_algorithm;
};

// Errors: "invalid empty policy name in configuration", those of the ISO 8601
// parser, "no Key Usage specified", "invalid key usage: %s", "invalid extended
// key usage: %s", "invalid default key algorithm:%s", "invalid default key
// algorithm: %s for policy: %s".
base::Result<PolicyDefinition> ParsePolicy(const config::Policy& policy);

}  // namespace morwick::policy
