// Checks of policy definitions.
#include <string>

#include "base/iso8601.h"
#include "config/policy_names.h"
#include "config/validate.h"

namespace morwick::config {
namespace {

// Checks a list of policy definitions and returns the errors found, an empty result meaning that
// nothing was wrong. ValidatePolicies looks for repeated names and passes each policy to
// CheckPolicy, which tests the required fields against the name tables. In talvex mode CheckPolicy
// goes on through CheckRules to CheckRule for the subject and alternative-name rules. The helpers
// share no state beyond the error list they append to, so errors come out in policy order.
constexpr char kValidityPeriodDetail[] =
    "validity period must be valid ISO8601 format time duration (e.g. 'P1Y' for 1 year, 'P10D' "
    "for 10 days, and 'PT12H' for 12 hours, template 'PnYnMnDTnHnMnS')";

// An empty string is blank as well, because find_first_not_of finds nothing in it. " \t" is blank
// and " a" is not.
bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Reports each blank entry at its own index. An empty list gives no error, so callers that need at
// least one value test for that themselves.
void CheckBlankEntries(const std::string& path, const std::vector<std::string>& values,
                       const char* detail, FieldErrors& errs) {
  for (size_t j = 0; j < values.size(); ++j) {
    if (IsBlank(values[j]))
      errs.push_back(Invalid(Index(path, j), BadValue::Text(values[j]), detail));
  }
}

// Checks one subject or alternative-name rule at `path`.
void CheckRule(const std::string& path, const Property& rule, FieldErrors& errs) {
  const std::string type_path = Child(path, "type");
  const std::string defaults_path = Child(path, "defaultValues");
  const std::string allowed_path = Child(path, "allowedValues");
  const std::string min_path = Child(path, "minOccurrences");
  const std::string max_path = Child(path, "maxOccurrences");
  const std::string& type = rule.type;
  if (type.empty()) {
    errs.push_back(Required(type_path, "type field is required"));
  } else if (!IsOneOf(kPolicyPropertyTypes, type)) {
    errs.push_back(Invalid(type_path, BadValue::Named(type), "type field is invalid"));
  }
  // Builds the shared message for a field that the type does not allow. It captures by reference
  // and is used only within this call, while the rule is alive.
  const auto not_supported = [&](const char* what) {
    return std::string(what) + " property is not supported for property type: " + type;
  };
  // These three types take no allowed values and no occurrence limits. They differ only in default
  // values, which LOCKED requires and the other two refuse.
  if (type == "LOCKED" || type == "IGNORED" || type == "FORBIDDEN") {
    if (type == "LOCKED") {
      if (rule.default_values.empty()) {
        errs.push_back(Required(defaults_path,
                                "default values property is required for property type: " + type));
      }
      CheckBlankEntries(defaults_path, rule.default_values, "default value cannot be empty", errs);
    } else if (!rule.default_values.empty()) {
      errs.push_back(Invalid(defaults_path, BadValue::List(rule.default_values),
                             not_supported("default values")));
    }
    if (!rule.allowed_values.empty()) {
      errs.push_back(Invalid(allowed_path, BadValue::List(rule.allowed_values),
                             not_supported("allowed values")));
    }
    if (rule.min_occurrences != 0) {
      errs.push_back(
          Invalid(min_path, BadValue::Int(rule.min_occurrences), not_supported("min occurrences")));
    }
    if (rule.max_occurrences != 0) {
      errs.push_back(
          Invalid(max_path, BadValue::Int(rule.max_occurrences), not_supported("max occurrences")));
    }
    // Both limits have to be 0 for these types, and a breach is already reported, so comparing
    // them with each other would only add noise.
    return;
  }
  if (type == "OPTIONAL") {
    if (rule.min_occurrences != 0) {
      errs.push_back(
          Invalid(min_path, BadValue::Int(rule.min_occurrences), not_supported("min occurrences")));
    }
    // OPTIONAL must leave the minimum at 0 but state a maximum of at least 1, so a maximum left at
    // 0 is an error. Default and allowed values may both be given or left out.
    if (rule.max_occurrences < 1) {
      errs.push_back(Invalid(max_path, BadValue::Int(rule.max_occurrences),
                             "max occurrences property must be greater than 0"));
    }
    CheckBlankEntries(defaults_path, rule.default_values, "default value cannot be empty", errs);
    CheckBlankEntries(allowed_path, rule.allowed_values, "allowed value cannot be empty", errs);
  } else if (type == "REQUIRED") {
    if (rule.min_occurrences < 1) {
      errs.push_back(Invalid(min_path, BadValue::Int(rule.min_occurrences),
                             "min occurrences property must be greater than 0"));
    }
    if (rule.max_occurrences < 1) {
      errs.push_back(Invalid(max_path, BadValue::Int(rule.max_occurrences),
                             "max occurrences property must be greater than 0"));
    }
    // A REQUIRED rule may limit the values with allowedValues but may not supply a default. The
    // limits are judged separately, so both can be reported at once.
    if (!rule.default_values.empty()) {
      errs.push_back(Invalid(defaults_path, BadValue::List(rule.default_values),
                             not_supported("default values")));
    }
    CheckBlankEntries(allowed_path, rule.allowed_values, "allowed value cannot be empty", errs);
  }
  // Reported on the maximum. REQUIRED with minimum 3 and maximum 2 fails only here, while minimum
  // 1 and maximum 0 fails both here and in the test for a value above 0. Equal limits pass.
  if (rule.max_occurrences < rule.min_occurrences) {
    errs.push_back(Invalid(max_path, BadValue::Int(rule.max_occurrences),
                           "max occurrences must be greater than or equal to min occurrences"));
  }
}

// Takes pointers to the optionals so that the properties are not copied into the list; they need
// to stay valid only for the call. An absent property is skipped, and the key becomes the last
// part of its path.
void CheckRules(const std::string& path,
                std::initializer_list<std::pair<const char*, const std::optional<Property>*>> rules,
                FieldErrors& errs) {
  for (const auto& [key, rule] : rules) {
    if (rule->has_value()) CheckRule(Child(path, key), **rule, errs);
  }
}

// A template on the table size, so that name tables of different lengths can share it. An empty
// list adds nothing, which is why CheckPolicy reports missing lists on its own.
template <size_t N>
void CheckNames(const std::string& path, const std::vector<std::string>& names,
                const std::array<std::string_view, N>& table, const char* detail,
                FieldErrors& errs) {
  for (size_t j = 0; j < names.size(); ++j) {
    if (!IsOneOf(table, names[j])) {
      errs.push_back(Invalid(Index(path, j), BadValue::Named(names[j]), detail));
    }
  }
}

void CheckPolicy(const std::string& path, const Policy& p, bool dev_mode, bool talvex_mode,
                 FieldErrors& errs) {
  if (p.name.empty()) errs.push_back(Required(Child(path, "name"), "policy name is required"));

  const std::string ku_path = Child(path, "keyUsages");
  if (p.key_usages.empty()) errs.push_back(Required(ku_path, "key usages field is required"));
  CheckNames(ku_path, p.key_usages, kKeyUsageNames, "invalid key usages", errs);

  const std::string eku_path = Child(path, "extendedKeyUsages");
  if (p.extended_key_usages.empty()) {
    errs.push_back(Required(eku_path, "extended key usages field is required"));
  }
  CheckNames(eku_path, p.extended_key_usages, kExtendedKeyUsageNames, "invalid extended key usages",
             errs);

  const std::string ka_path = Child(path, "keyAlgorithm");
  if (!p.key_algorithm) {
    errs.push_back(Required(ka_path, "key algorithm field is required"));
  } else {
    const std::string allowed_path = Child(ka_path, "allowedValues");
    if (p.key_algorithm->allowed_values.empty()) {
      errs.push_back(Required(allowed_path, "key algorithm allowed values field is required"));
    }
    CheckNames(allowed_path, p.key_algorithm->allowed_values, kKeyAlgorithmNames,
               "invalid key algorithm allowed values field", errs);
    // The default is checked against the table of known algorithms only, not against the allowed
    // values listed beside it.
    const std::string default_path = Child(ka_path, "defaultValue");
    const std::string& def = p.key_algorithm->default_value;
    if (def.empty()) {
      errs.push_back(Required(default_path, "key algorithm default value field is required"));
    } else if (!IsOneOf(kKeyAlgorithmNames, def)) {
      errs.push_back(
          Invalid(default_path, BadValue::Named(def), "invalid key algorithm default value field"));
    }
  }

  const std::string vp_path = Child(path, "validityPeriod");
  if (p.validity_period.empty()) {
    errs.push_back(Required(vp_path, "validity period field is required"));
  } else if (!base::ParseIso8601Duration(p.validity_period)) {
    errs.push_back(Invalid(vp_path, BadValue::Text(p.validity_period), kValidityPeriodDetail));
  }

  // Dev mode is tested first and wins if both flags are set. With neither flag, subject and sans
  // are not examined at all.
  if (dev_mode) {
    if (p.subject) {
      errs.push_back(Forbidden(Child(path, "subject"), "subject not allowed in developer mode"));
    }
    if (p.sans)
      errs.push_back(Forbidden(Child(path, "sans"), "sans not allowed in developer mode"));
  } else if (talvex_mode) {
    // Binds to the optional itself, and the condition is true only when it holds a value, so the
    // member addresses taken below point into the policy.
    if (const std::optional<SubjectAttributes>& s = p.subject) {
      CheckRules(Child(path, "subject"),
                 {{"stateOrProvince", &s->state_or_province},
                  {"country", &s->country},
                  {"locality", &s->locality},
                  {"commonName", &s->common_name},
                  {"organization", &s->organization},
                  {"organizationalUnit", &s->organizational_unit}},
                 errs);
    }
    if (const std::optional<Sans>& s = p.sans) {
      CheckRules(Child(path, "sans"),
                 {{"ipAddresses", &s->ip_addresses},
                  {"dnsNames", &s->dns_names},
                  {"uniformResourceIdentifiers", &s->uniform_resource_identifiers},
                  {"rfc822Names", &s->rfc822_names}},
                 errs);
    }
  }
}

}  // namespace

FieldErrors ValidatePolicies(std::string_view path, const std::vector<Policy>& policies,
                             bool dev_mode, bool talvex_mode) {
  const std::string root(path);
  FieldErrors errs;
  if (policies.empty()) {
    errs.push_back(Required(root, "at least one policy is required"));
    // An empty list has nothing more to check, so this is the only error returned.
    return errs;
  }
  for (size_t i = 0; i < policies.size(); ++i) {
    const std::string p = Index(root, i);
    // Compares with the earlier policies only, so the first use of a name is never reported.
    // Stopping at the first match gives one error per repeat: three policies of the same name
    // yield errors at indexes 1 and 2.
    for (size_t earlier = 0; earlier < i; ++earlier) {
      if (policies[earlier].name == policies[i].name) {
        errs.push_back(Duplicate(Child(p, "name"), BadValue::Text(policies[i].name)));
        break;
      }
    }
    // A policy with a repeated name is still checked in full. Two unnamed policies therefore each
    // get the missing-name error, and the second also gets the duplicate error.
    CheckPolicy(p, policies[i], dev_mode, talvex_mode, errs);
  }
  return errs;
}

}  // namespace morwick::config
