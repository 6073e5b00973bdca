/*
 * Compiles a configured policy into the form the enforcer uses, stopping at the first value it
 * cannot resolve. Words are looked up in the name tables, the validity period is parsed, and each
 * configured property becomes a Rule, whose constructor compiles its patterns. The caller gets
 * either a complete definition or an error.
 */
#include "policy/policy_definition.h"

#include "base/format.h"
#include "policy/names.h"

namespace morwick::policy {
namespace {

std::optional<Rule> RuleOf(const std::optional<config::Property>& property) {
  // An absent property must stay absent and not become a default Rule, because the enforcer passes
  // values through unchanged when there is no rule.
  if (!property) return std::nullopt;
  return Rule(*property);
}

}  // namespace

base::Result<PolicyDefinition> ParsePolicy(const config::Policy& policy) {
  PolicyDefinition out;
  out.id = policy.id;
  out.name = policy.name;
  if (policy.name.empty()) return base::Fail("invalid empty policy name in configuration");

  if (!policy.validity_period.empty()) {
    auto period = base::ParseIso8601Duration(policy.validity_period);
    if (!period) return base::Fail(period.error());
    out.validity_period = *period;
  }

  if (policy.key_usages.empty()) return base::Fail("no Key Usage specified");
  for (const std::string& name : policy.key_usages) {
    std::optional<pki::KeyUsage> bit = KeyUsageByName(name);
    if (!bit) return base::Fail("invalid key usage: %s", name);
    // Usages are combined as bits, so repeats and aliases add nothing: contentCommitment together
    // with nonRepudiation sets one bit.
    out.key_usages |= *bit;
  }

  for (const std::string& name : policy.extended_key_usages) {
    std::optional<pki::ExtKeyUsage> usage = ExtKeyUsageByName(name);
    if (!usage) return base::Fail("invalid extended key usage: %s", name);
    out.extended_key_usages.push_back(*usage);
  }

  // Validation makes the key algorithm section mandatory; a policy without it
  // has no default key algorithm and is refused below.
  const config::KeyAlgorithm key_algorithm = policy.key_algorithm.value_or(config::KeyAlgorithm{});
  for (const std::string& name : key_algorithm.allowed_values) {
    std::optional<PKAlgorithm> algorithm = KeyAlgorithmByName(name);
    if (!algorithm) return base::Fail("invalid default key algorithm:%s", name);
    out.allowed_key_algorithms.push_back(*algorithm);
  }
  // An empty default is not in the table either, so it ends in the error below.
  std::optional<PKAlgorithm> default_algorithm = KeyAlgorithmByName(key_algorithm.default_value);
  if (!default_algorithm) {
    return base::Fail("invalid default key algorithm: %s for policy: %s",
                      key_algorithm.default_value, policy.name);
  }
  out.default_key_algorithm = *default_algorithm;

  if (policy.subject) {
    const config::SubjectAttributes& s = *policy.subject;
    // The fields are filled by position and share one type, so the order must follow
    // config::SubjectAttributesOf. A swap would still compile and apply a rule to the wrong
    // attribute. The same holds for the alternative names below, where IP addresses come before
    // email.
    out.subject = SubjectRules{RuleOf(s.common_name),         RuleOf(s.organization),
                               RuleOf(s.organizational_unit), RuleOf(s.locality),
                               RuleOf(s.state_or_province),   RuleOf(s.country)};
  }
  if (policy.sans) {
    const config::Sans& s = *policy.sans;
    out.sans = SanRules{RuleOf(s.dns_names), RuleOf(s.ip_addresses), RuleOf(s.rfc822_names),
                        RuleOf(s.uniform_resource_identifiers)};
  }
  return out;
}

}  // namespace morwick::policy
