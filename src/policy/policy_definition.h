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

using SubjectRules = config::SubjectAttributesOf<Rule>;
using SanRules = config::SansOf<Rule>;

// A config::Policy compiled for enforcement: regular expressions built, usage names
// resolved to bits and algorithms, the validity period parsed. It stays a record of
// its own because the configuration module sits below this one and holds the
// document as written (it is decoded, printed and validated as text, and cannot
// depend on the rules compiled here); the field lists of the subject and
// alternative-name rules are shared with it.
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
