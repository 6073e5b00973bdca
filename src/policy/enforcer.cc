/*
 * Turns a request into a certificate template under a named policy, or fails with the first check
 * that refuses it. The policies are parsed once, when the enforcer is built, and kept by name in a
 * map that is not changed afterwards. An enforcement reads the request from its input, looks the
 * policy up, then runs the subject, key and alternative-name checks and computes the end of
 * validity before it fills the template. The subject check builds a new name from what the rules
 * yield, while the alternative-name check edits the request's own lists, so the template must be
 * filled after both.
 */
#include "policy/enforcer.h"

#include <map>
#include <string>

#include "base/format.h"
#include "base/iso8601.h"
#include "pki/ip_address.h"
#include "pki/serial_number.h"
#include "policy/policy_definition.h"

namespace morwick::policy {
namespace {

using std::chrono::system_clock;

// Evaluates `rule` when present; without a rule the values pass unchanged.
base::Result<std::vector<std::string>> CheckAttribute(std::string_view label,
                                                      const std::vector<std::string>& values,
                                                      const std::optional<Rule>& rule,
                                                      bool locked_allowed) {
  if (!rule) return values;
  auto result = rule->Evaluate(label, values, locked_allowed);
  if (!result) return base::Fail(result.error());
  // A rule can succeed with no value at all, as an IGNORED one does. That becomes an empty list
  // here, which drops the attribute from the subject.
  return result->value_or(std::vector<std::string>{});
}

base::Result<pki::Name> CheckSubject(const std::optional<SubjectRules>& rules,
                                     const pki::Name& requested) {
  if (!rules) return requested;
  // Starts empty rather than as a copy of the request, so once a policy has subject rules an
  // attribute gets through only by way of the table below.
  pki::Name out;
  std::vector<std::string> common_name;
  // Rules count values, so an empty common name must become zero values. As one empty string it
  // would get past the test for REQUIRED.
  if (!requested.common_name.empty()) common_name.push_back(requested.common_name);
  struct Attribute {
    std::string_view label;
    const std::vector<std::string>& values;
    const std::optional<Rule>& rule;
    bool locked_allowed;
    std::vector<std::string>* out;
  };
  // common_name is both input and output of the first row. This works because CheckAttribute
  // returns a list of its own, which replaces the old one only after the rule has been evaluated.
  // LOCKED is refused for the common name and accepted for the other rows, where the policy's
  // defaults then replace whatever was requested.
  const Attribute attributes[] = {
      {"CommonName", common_name, rules->common_name, false, &common_name},
      {"Organization", requested.organization, rules->organization, true, &out.organization},
      {"OrganizationalUnit", requested.organizational_unit, rules->organizational_unit, true,
       &out.organizational_unit},
      {"Locality", requested.locality, rules->locality, true, &out.locality},
      {"StateOrProvince", requested.province, rules->state_or_province, true, &out.province},
      {"Country", requested.country, rules->country, true, &out.country},
  };
  for (const Attribute& a : attributes) {
    auto values = CheckAttribute(a.label, a.values, a.rule, a.locked_allowed);
    if (!values) return base::Fail(values.error());
    *a.out = std::move(*values);
  }
  // The name holds a single common name, so if a rule's defaults supply several, the first is
  // used.
  out.common_name = common_name.empty() ? "" : common_name.front();
  return out;
}

// Evaluates a SAN rule on the texts of the requested names; the names are kept
// as requested unless the rule yields nothing.
template <class T>
base::Status CheckSan(std::string_view label, std::vector<T>* names,
                      const std::vector<std::string>& texts, const std::optional<Rule>& rule,
                      bool only_when_requested) {
  if (!rule || (only_when_requested && names->empty())) return base::Ok();
  auto result = rule->Evaluate(label, texts, /*locked_allowed=*/false);
  if (!result) return base::Fail(result.error());
  // For some kinds texts is the very vector that names points to, so it may be cleared only once
  // the rule has finished reading it.
  if (!*result) names->clear();
  return base::Ok();
}

// The DNS and email rules run even when no such name was requested, so REQUIRED or a minimum count
// can refuse the request. The IP and URI rules run only on a non-empty list. A failure may leave
// the earlier lists already cleared, so the caller must give up the names on error.
base::Status CheckSans(const std::optional<SanRules>& rules, AltNames* names) {
  if (!rules) return base::Ok();
  if (base::Status s =
          CheckSan("DNS", &names->dns_names, names->dns_names, rules->dns_names, false);
      !s) {
    return s;
  }
  if (base::Status s = CheckSan("Email", &names->email_addresses, names->email_addresses,
                                rules->rfc822_names, false);
      !s) {
    return s;
  }
  // Rules compare text, so addresses are matched in the form IPAddressString gives, and a policy's
  // allowed values have to fit that form.
  std::vector<std::string> ip_texts;
  for (const pki::IPAddress& ip : names->ip_addresses) {
    ip_texts.push_back(pki::IPAddressString(ip));
  }
  if (base::Status s = CheckSan("IP", &names->ip_addresses, ip_texts, rules->ip_addresses, true);
      !s) {
    return s;
  }
  return CheckSan("URI", &names->uris, names->uris, rules->uniform_resource_identifiers, true);
}

// The key's (algorithm, size): RSA modulus bits rounded up to whole bytes,
// ECDSA curve bits, Ed25519 0; (unknown, 0) for any other key.
PKAlgorithm Classify(const keys::PublicKey& key) {
  using A = keys::PublicKeyAlgorithm;
  if (!key) return {};
  switch (key.Algorithm()) {
    case A::kRSA:
      // A 2047-bit modulus gives (2047 + 7) / 8 * 8 = 2048 and so matches RSA_2048, while 2049
      // bits give 2056, which matches none of the named sizes.
      return {A::kRSA, (key.Bits() + 7) / 8 * 8};
    case A::kECDSA:
      return {A::kECDSA, key.Bits()};
    case A::kEd25519:
      return {A::kEd25519, 0};
    default:
      return {};
  }
}

// The size must match exactly and is not a minimum: if only RSA 2048 is allowed, a 3072-bit key
// fails with "public key algorithm RSA (3072) is not allowed".
base::Status CheckKey(const std::vector<PKAlgorithm>& allowed, const keys::PublicKey& key) {
  if (allowed.empty()) return base::Ok();
  const PKAlgorithm actual = Classify(key);
  for (const PKAlgorithm& a : allowed) {
    if (a == actual) return base::Ok();
  }
  using A = keys::PublicKeyAlgorithm;
  const std::string name = actual.algorithm == A::kRSA       ? "RSA"
                           : actual.algorithm == A::kECDSA   ? "ECDSA"
                           : actual.algorithm == A::kEd25519 ? "Ed25519"
                                                             : "0";
  return base::Fail("public key algorithm %s (%d) is not allowed", name, actual.size);
}

// The end is the earlier of two shifts from the same instant, by the policy's period and by the
// request's. Under a policy of P30D, a request for P7D ends after 7 days and one for P90D after
// 30; the longer request is cut without an error.
base::Result<system_clock::time_point> NotAfter(const PolicyDefinition& policy,
                                                const EnforceRequest& request,
                                                system_clock::time_point now) {
  auto end = base::ShiftTime(now, policy.validity_period);
  if (!end) return base::Fail(end.error());
  if (!request.validity_period.empty()) {
    auto requested = base::ParseIso8601Duration(request.validity_period);
    if (!requested) {
      return base::Fail("%s '%s': '%s'", requested.error().message(), "validity_period",
                        request.validity_period);
    }
    auto shortened = base::ShiftTime(now, *requested);
    if (!shortened) return base::Fail(shortened.error());
    if (*shortened < *end) end = *shortened;
  }
  // An end equal to now would leave no period of validity, so the request's duration is used
  // instead, or one hour when that is zero or negative.
  if (*end == now) {
    const auto extra = request.duration > std::chrono::nanoseconds::zero()
                           ? request.duration
                           : std::chrono::nanoseconds(std::chrono::hours(1));
    // The system clock's tick may be coarser than a nanosecond, and such a conversion needs the
    // explicit cast, which truncates.
    end = now + std::chrono::duration_cast<system_clock::duration>(extra);
  }
  return *end;
}

class Enforcer : public PolicyEnforcer {
 public:
  Enforcer(log::Logger logger, std::map<std::string, PolicyDefinition, std::less<>> policies,
           const base::Clock& clock)
      : logger_(std::move(logger)), policies_(std::move(policies)), clock_(clock) {}

  base::Result<pki::CertificateTemplate> EnforcePolicy(std::string_view policy_name,
                                                       const Input& input) const override {
    // The input is read before the policy is looked up, so a bad request is reported as such even
    // when the policy name is wrong too.
    auto request = input.GetEnforceRequest();
    if (!request) return base::Fail(request.error());
    if (policies_.empty()) return base::Fail("no policies defined");
    if (policy_name.empty()) return base::Fail("a policy must be specified");
    auto it = policies_.find(policy_name);
    if (it == policies_.end()) return base::Fail("policy not found");
    return GenerateTemplate(it->second, std::move(*request));
  }

  base::Result<keys::KeyConfig> GetPolicyKeyAlgorithmDefaults(
      std::string_view policy_name) const override {
    // An empty name or an empty map has no message of its own here, unlike in EnforcePolicy; both
    // end as not found.
    auto it = policies_.find(policy_name);
    if (it == policies_.end()) return base::Fail("policy not found: %s", policy_name);
    const PKAlgorithm& algorithm = it->second.default_key_algorithm;
    return keys::KeyConfigFromX509(algorithm.GetAlgorithm(), algorithm.GetSize());
  }

 private:
  // Takes the request by value because the alternative-name check may clear its lists and the
  // template then takes them by move. The order of the steps decides which error is reported when
  // several would fail.
  base::Result<pki::CertificateTemplate> GenerateTemplate(const PolicyDefinition& policy,
                                                          EnforceRequest request) const {
    auto subject = CheckSubject(policy.subject, request.subject);
    if (!subject) return base::Fail("failed to validate Subject in CSR: %v", subject.error());
    auto serial = pki::SerialNumber();
    if (!serial) return base::Fail(serial.error());
    if (base::Status s = CheckKey(policy.allowed_key_algorithms, request.public_key); !s) {
      return base::Fail(s.error());
    }
    if (base::Status s = CheckSans(policy.sans, &request.alt_names); !s) {
      return base::Fail(s.error());
    }
    // The clock is read once, so that not_before and the start of the validity calculation are the
    // same instant.
    const system_clock::time_point now = clock_.Now();
    auto not_after = NotAfter(policy, request, now);
    if (!not_after) return base::Fail(not_after.error());

    pki::CertificateTemplate tmpl;
    tmpl.serial_number = std::move(*serial);
    tmpl.subject = std::move(*subject);
    tmpl.public_key = request.public_key;
    tmpl.not_before = now;
    tmpl.not_after = *not_after;
    tmpl.key_usage = policy.key_usages;
    tmpl.ext_key_usage = policy.extended_key_usages;
    // These two fields are fixed: neither the policy nor the request can ask for a CA certificate
    // through them.
    tmpl.basic_constraints_valid = true;
    tmpl.is_ca = false;
    tmpl.dns_names = std::move(request.alt_names.dns_names);
    tmpl.email_addresses = std::move(request.alt_names.email_addresses);
    tmpl.ip_addresses = std::move(request.alt_names.ip_addresses);
    tmpl.uris = std::move(request.alt_names.uris);
    return tmpl;
  }

  log::Logger logger_;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, PolicyDefinition, std::less<>> policies_;
  const base::Clock& clock_;
};

}  // namespace

base::Result<std::shared_ptr<const PolicyEnforcer>> NewEnforcer(
    const log::Logger& logger, const std::vector<config::Policy>& policies,
    const base::Clock& clock) {
  std::map<std::string, PolicyDefinition, std::less<>> parsed;
  for (const config::Policy& policy : policies) {
    auto definition = ParsePolicy(policy);
    if (!definition) return base::Fail(definition.error());
    // A later policy replaces an earlier one of the same name. A single parse error gives up the
    // whole set, so no enforcer is built from part of the configuration.
    parsed.insert_or_assign(policy.name, std::move(*definition));
  }
  return std::make_shared<const Enforcer>(logger.WithName("policies"), std::move(parsed), clock);
}

}  // namespace morwick::policy
