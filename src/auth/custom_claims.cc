/*
 * Turns the custom claims of a token into an Authorizer or an error. AuthorizerFromCustomClaims
 * resolves the claim names once, then runs the configuration check, the allow-all reading and the
 * policy list in that order, so the first failure decides the message. The readers look claims up
 * through Claim, which makes JSON null and absence the same case. No state is kept between calls.
 */
#include "auth/custom_claims.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "base/format.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;

struct ClaimNames {
  std::string configuration{kConfigurationClaim};
  std::string allow_all_policies{kAllowAllPoliciesClaim};
  std::string allowed_policies{kAllowedPoliciesClaim};
};

// Each alias replaces its own name independently: with only `configuration` aliased, the two
// policy claims keep their built-in names.
ClaimNames NamesOf(const std::optional<config::Authorization>& authorization) {
  ClaimNames names;
  if (!authorization || !authorization->custom_claims_aliases) return names;
  const config::CustomClaimsAliases& aliases = *authorization->custom_claims_aliases;
  if (!aliases.configuration.empty()) names.configuration = aliases.configuration;
  if (!aliases.allow_all_policies.empty()) names.allow_all_policies = aliases.allow_all_policies;
  if (!aliases.allowed_policies.empty()) names.allowed_policies = aliases.allowed_policies;
  return names;
}

// The pointer refers into `claims` and lasts only as long as that map's entry.
const json* Claim(const std::map<std::string, json>& claims, const std::string& name) {
  auto it = claims.find(name);
  return it == claims.end() || it->second.is_null() ? nullptr : &it->second;
}

// The type name that messages give a JSON value.
std::string TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    // JSON numbers, integers included, land here; null does not, since Claim has already turned it
    // into nullptr.
    default:
      return "float64";
  }
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

base::Status CheckConfiguration(const std::map<std::string, json>& claims, const std::string& name,
                                const std::optional<config::Authorization>& authorization) {
  std::string value;
  if (const json* claim = Claim(claims, name)) {
    if (!claim->is_string()) {
      return base::Fail("error parsing config claim '%s' as string %w", name,
                        base::Errorf("invalid value type for key '%s'", name));
    }
    value = claim->get<std::string>();
  }
  // An absent claim, a null and an empty string all reach this message, because `value` starts
  // empty.
  if (value.empty()) {
    return base::Fail("missing configuration claim value, add a claim value for %q", name);
  }
  // The sorted set keeps the message's order stable and drops duplicates: `configuration` "b" and
  // `configuration_id` "a" print as "a, b". Without an authorization section the set is empty and
  // every value is rejected.
  std::set<std::string> allowed;
  if (authorization) {
    for (const std::string* v : {&authorization->configuration, &authorization->configuration_id}) {
      if (!v->empty()) allowed.insert(*v);
    }
  }
  if (!allowed.contains(value)) {
    std::string list;
    for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + a;
    return base::Fail("configuration value of %q is not allowed, must be one of: %s", value, list);
  }
  return base::Ok();
}

base::Result<bool> AllowAll(const std::map<std::string, json>& claims, const std::string& name) {
  const json* claim = Claim(claims, name);
  if (claim == nullptr) return false;
  if (claim->is_boolean()) return claim->get<bool>();
  if (claim->is_string()) {
    std::string text = Trim(claim->get_ref<const std::string&>());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Text other than "true" means false, not an error: " TRUE " gives true, "yes" gives false.
    return text == "true";
  }
  return base::Fail(
      "%q claim is malformed: %v", name,
      base::Errorf("%q claim value is neither bool nor string: %s", name, TypeName(*claim)));
}

base::Result<std::vector<std::string>> AllowedPolicies(const std::map<std::string, json>& claims,
                                                       const std::string& name) {
  std::vector<std::string> names;
  const json* claim = Claim(claims, name);
  if (claim == nullptr) return names;
  if (claim->is_string()) {
    std::string_view text = claim->get_ref<const std::string&>();
    for (size_t start = 0;;) {
      const size_t comma = text.find(',', start);
      // On the last piece `comma` is npos and substr clips the huge count. For "a, b" the pieces
      // are "a" and, from start 2, " b" trimmed to "b". An empty string still yields one empty
      // name.
      names.push_back(Trim(text.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return names;
  }
  if (!claim->is_array()) {
    return base::Fail("%q claim is malformed: %v", name,
                      base::Errorf("%q claim value is neither string array nor string: %s", name,
                                   TypeName(*claim)));
  }
  for (const json& item : *claim) {
    if (!item.is_string()) {
      return base::Fail("%q claim is malformed: %v", name, base::Errorf("%s is invalid", name));
    }
    // List items are taken verbatim, without the trimming that the comma-separated form gets.
    names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace

base::Result<Authorizer> AuthorizerFromCustomClaims(
    const std::map<std::string, json>& claims,
    const std::optional<config::Authorization>& authorization) {
  const ClaimNames names = NamesOf(authorization);
  if (auto ok = CheckConfiguration(claims, names.configuration, authorization); !ok) {
    return base::Fail(ok.error());
  }
  auto allow_all = AllowAll(claims, names.allow_all_policies);
  if (!allow_all) return base::Fail(allow_all.error());
  auto allowed = AllowedPolicies(claims, names.allowed_policies);
  if (!allowed) return base::Fail(allowed.error());
  // An empty list beside allow-all passes, but an empty string does not: AllowedPolicies returns
  // one empty name for it.
  if (*allow_all && !allowed->empty()) {
    return base::Fail(
        "misconfigured JWT detected, must configure claim value for either %q or %q, but not both",
        names.allow_all_policies, names.allowed_policies);
  }
  Authorizer authorizer;
  // Filter runs even when the list is empty; skipping it would return the same untouched
  // authorizer that allow-all gets.
  if (!*allow_all) {
    Set listed = Set::Of({});
    for (const std::string& policy : *allowed) listed.Add(policy);
    authorizer.allowed_policies.Filter(listed);
  }
  return authorizer;
}

}  // namespace morwick::auth
