/*
 * Turns a connection object's JSON into typed values, checks them against the field rules and
 * picks the chain of steps to run. DecodeTalvexConnection passes one Reader through the decode
 * functions; it remembers the first failure, which is returned once, at the end. Violations then
 * tests a decoded object for missing or conflicting fields and gathers its findings as texts.
 * SelectChain relies on that check, since it takes the first service it finds.
 */
#include "connection/connection_object.h"

#include "base/format.h"
#include "kube/json_fields.h"

namespace morwick::connection {
namespace {

using nlohmann::json;

// Names a member in error texts: "spec" and "orb" give "spec.orb", and an empty parent gives the
// bare key.
std::string Path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Reads typed members and keeps the first failure; later reads then give empty values.
class Reader {
 public:
  // Public because DecodeSelector sets it too and DecodeTalvexConnection reads it at the end.
  std::optional<base::Error> failure;

  static bool Has(const json& object, const char* key) {
    // A null member counts as absent. contains has to come before object[key], as indexing a const
    // json with a missing key is undefined behaviour.
    return object.is_object() && object.contains(key) && !object[key].is_null();
  }
  std::string Text(const json& object, const char* key, const std::string& path) {
    return Keep(kube::ReadText(object, key, path));
  }
  std::optional<std::string> OptionalText(const json& object, const char* key,
                                          const std::string& path) {
    // Keeps an absent member apart from an empty text, which matters to a later value_or: nullopt
    // takes the default and "" does not.
    if (!Has(object, key)) return std::nullopt;
    return Text(object, key, path);
  }
  std::vector<std::string> TextList(const json& object, const char* key, const std::string& path) {
    return Keep(kube::ReadTextList(object, key, path));
  }
  json Object(const json& object, const char* key, const std::string& path) {
    return Keep(kube::ReadObject(object, key, path));
  }
  // The member as a list of objects; empty when absent.
  std::vector<json> ObjectList(const json& object, const char* key, const std::string& path) {
    if (!Has(object, key)) return {};
    const json& list = object[key];
    if (!list.is_array()) return Fail<std::vector<json>>(Path(path, key), "expected a list");
    std::vector<json> out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) {
        // The path names the element, as in "spec.orb.accessToken[2]", and one bad element gives
        // up the whole list.
        return Fail<std::vector<json>>(base::Sprintf("%s[%d]", Path(path, key), i),
                                       "expected an object");
      }
      out.push_back(list[i]);
    }
    return out;
  }
  std::optional<int64_t> OptionalInt(const json& object, const char* key, const std::string& path) {
    if (!Has(object, key)) return std::nullopt;
    return Keep(kube::ReadInt(object, key, path));
  }

 private:
  template <class T>
  T Keep(base::Result<T> result) {
    // Even a good result is dropped after a failure. The object is rejected as a whole in the end,
    // so callers can chain reads without testing each one, and the first cause is the one
    // reported.
    if (failure) return T{};
    if (!result) {
      failure = result.error();
      return T{};
    }
    return std::move(*result);
  }
  template <class T>
  T Fail(const std::string& path, const char* what) {
    if (!failure) failure = base::Errorf("%s: %s", path, what);
    return T{};
  }
};

// Decodes each member that is present instead of stopping at the first, so that CheckStep can find
// a step with two. Braced initialisers run left to right, so the failure kept is the first in the
// order written.
ClusterSecretSourceStep DecodeStep(Reader& r, const json& step, const std::string& path) {
  ClusterSecretSourceStep out;
  if (Reader::Has(step, "secret")) {
    const std::string p = Path(path, "secret");
    const json o = r.Object(step, "secret", path);
    out.secret = ClusterSecretSourceSecret{r.Text(o, "name", p), r.TextList(o, "fields", p)};
  }
  if (Reader::Has(step, "serviceAccountToken")) {
    const std::string p = Path(path, "serviceAccountToken");
    const json o = r.Object(step, "serviceAccountToken", path);
    out.service_account_token =
        ClusterSecretSourceServiceAccountToken{r.Text(o, "name", p), r.TextList(o, "audiences", p),
                                               r.OptionalInt(o, "expirationSeconds", p)};
  }
  if (Reader::Has(step, "hashicorpVaultOAuth")) {
    const std::string p = Path(path, "hashicorpVaultOAuth");
    const json o = r.Object(step, "hashicorpVaultOAuth", path);
    out.hashicorp_vault_oauth = config::SecretSourceHashicorpVaultOAuth{
        r.Text(o, "authInputType", p), r.Text(o, "clientId", p), r.Text(o, "authPath", p),
        r.Text(o, "role", p), r.Text(o, "url", p)};
  }
  if (Reader::Has(step, "hashicorpVaultSecret")) {
    const std::string p = Path(path, "hashicorpVaultSecret");
    const json o = r.Object(step, "hashicorpVaultSecret", path);
    out.hashicorp_vault_secret = config::SecretSourceHashicorpVaultSecret{
        r.Text(o, "secretPath", p), r.TextList(o, "fields", p), r.Text(o, "url", p)};
  }
  if (Reader::Has(step, "hashicorpVaultLDAP")) {
    const std::string p = Path(path, "hashicorpVaultLDAP");
    const json o = r.Object(step, "hashicorpVaultLDAP", path);
    out.hashicorp_vault_ldap =
        config::SecretSourceHashicorpVaultLDAP{r.Text(o, "ldapPath", p), r.Text(o, "url", p)};
  }
  if (Reader::Has(step, "orbOAuth")) {
    const std::string p = Path(path, "orbOAuth");
    const json o = r.Object(step, "orbOAuth", path);
    // clientId and url may be left out, so their absence is kept as nullopt instead of an empty
    // text.
    out.orb_oauth =
        config::SecretSourceOrbOAuth{r.Text(o, "authInputType", p),
                                     r.OptionalText(o, "clientId", p), r.OptionalText(o, "url", p)};
  }
  if (Reader::Has(step, "nebOAuth")) {
    const std::string p = Path(path, "nebOAuth");
    const json o = r.Object(step, "nebOAuth", path);
    out.neb_oauth = config::SecretSourceNebOAuth{r.Text(o, "tenantID", p)};
  }
  return out;
}

std::optional<std::vector<ClusterSecretSourceStep>> DecodeChain(Reader& r, const json& service,
                                                                const char* key,
                                                                const std::string& path) {
  // An absent chain gives nullopt, while "[]" gives an empty vector that counts as present when
  // Violations and SelectChain look at which chain is set.
  if (!Reader::Has(service, key)) return std::nullopt;
  std::vector<ClusterSecretSourceStep> steps;
  const std::vector<json> items = r.ObjectList(service, key, path);
  for (size_t i = 0; i < items.size(); ++i) {
    steps.push_back(DecodeStep(r, items[i], base::Sprintf("%s[%d]", Path(path, key), i)));
  }
  return steps;
}

std::optional<ConnectionService> DecodeService(Reader& r, const json& spec, const char* key) {
  if (!Reader::Has(spec, key)) return std::nullopt;
  const std::string path = Path("spec", key);
  const json o = r.Object(spec, key, "spec");
  // Reads both chains for any service, though SelectChain uses apiKey for neb and kova alone.
  return ConnectionService{r.OptionalText(o, "url", path), DecodeChain(r, o, "accessToken", path),
                           DecodeChain(r, o, "apiKey", path)};
}

std::optional<LabelSelector> DecodeSelector(Reader& r, const json& spec) {
  // nullopt and an empty selector mean different things: without the field the object serves its
  // own namespace alone, whereas a selector that yields no requirements opens it to every
  // namespace.
  if (!Reader::Has(spec, "allowReferencesFrom")) return std::nullopt;
  const std::string path = "spec.allowReferencesFrom";
  const json o = r.Object(spec, "allowReferencesFrom", "spec");
  LabelSelector selector;
  // ReadTextMap is called without the Reader's Keep, so the rule that the first failure stays is
  // repeated by hand here.
  if (auto labels = kube::ReadTextMap(o, "matchLabels", path)) {
    selector.match_labels = std::move(*labels);
  } else if (!r.failure) {
    r.failure = labels.error();
  }
  const std::vector<json> items = r.ObjectList(o, "matchExpressions", path);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string p = base::Sprintf("%s.matchExpressions[%d]", path, i);
    selector.match_expressions.push_back({r.Text(items[i], "key", p),
                                          r.Text(items[i], "operator", p),
                                          r.TextList(items[i], "values", p)});
  }
  return selector;
}

// Field errors in the API's form.
std::string Required(const std::string& path) { return path + ": Required value"; }
std::string ExactlyOne(const std::string& path, std::string_view message) {
  return base::Sprintf("%s: Invalid value: \"object\": %s", path, message);
}

template <class... T>
int CountPresent(const T&... members) {
  // Counts the optionals that hold a value: set, empty, set gives 2. A fold over + has no result
  // for an empty pack, so at least one argument is needed.
  return (static_cast<int>(members.has_value()) + ...);
}

void CheckEnum(std::vector<std::string>& out, const std::string& path, const std::string& value,
               const std::vector<std::string>& allowed) {
  // An empty value is reported as required and the check ends, so that it is not listed as
  // unsupported as well.
  if (value.empty()) {
    out.push_back(Required(path));
    return;
  }
  for (const std::string& a : allowed) {
    if (a == value) return;
  }
  std::string list;
  for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + base::Quote(a);
  out.push_back(base::Sprintf("%s: Unsupported value: %s: supported values: %s", path,
                              base::Quote(value), list));
}

void CheckStep(std::vector<std::string>& out, const ClusterSecretSourceStep& step,
               const std::string& path) {
  // A wrong count does not end the check: with secret and orbOAuth both set, the members of both
  // are still tested, so one pass reports them together.
  if (CountPresent(step.secret, step.service_account_token, step.hashicorp_vault_oauth,
                   step.hashicorp_vault_secret, step.hashicorp_vault_ldap, step.orb_oauth,
                   step.neb_oauth) != 1) {
    out.push_back(ExactlyOne(path, "must have exactly one field set"));
  }
  // member is relative to the step: a missing "secret.name" in the first step of orb's chain is
  // reported as "spec.orb.accessToken[0].secret.name: Required value".
  const auto required = [&](const std::string& member, bool present) {
    if (!present) out.push_back(Required(path + "." + member));
  };
  if (step.secret) {
    required("secret.name", !step.secret->name.empty());
    required("secret.fields", !step.secret->fields.empty());
  }
  if (step.service_account_token) {
    required("serviceAccountToken.name", !step.service_account_token->name.empty());
    required("serviceAccountToken.audiences", !step.service_account_token->audiences.empty());
  }
  if (step.hashicorp_vault_oauth) {
    CheckEnum(out, path + ".hashicorpVaultOAuth.authInputType",
              step.hashicorp_vault_oauth->auth_input_type, {"OIDC"});
    required("hashicorpVaultOAuth.authPath", !step.hashicorp_vault_oauth->auth_path.empty());
    required("hashicorpVaultOAuth.role", !step.hashicorp_vault_oauth->role.empty());
  }
  if (step.hashicorp_vault_secret) {
    required("hashicorpVaultSecret.secretPath", !step.hashicorp_vault_secret->secret_path.empty());
    required("hashicorpVaultSecret.fields", !step.hashicorp_vault_secret->fields.empty());
  }
  if (step.hashicorp_vault_ldap) {
    required("hashicorpVaultLDAP.ldapPath", !step.hashicorp_vault_ldap->ldap_path.empty());
  }
  if (step.orb_oauth) {
    CheckEnum(out, path + ".orbOAuth.authInputType", step.orb_oauth->auth_input_type,
              {"UsernamePassword", "JWT"});
  }
}

void CheckChain(std::vector<std::string>& out,
                const std::optional<std::vector<ClusterSecretSourceStep>>& steps,
                const std::string& path) {
  if (!steps) return;
  // Exactly kMaxChainSteps steps are still allowed. A longer chain is reported, and its steps are
  // checked all the same.
  if (steps->size() > kMaxChainSteps) {
    out.push_back(base::Sprintf("%s: Too many: %d: must have at most %d items", path, steps->size(),
                                kMaxChainSteps));
  }
  for (size_t i = 0; i < steps->size(); ++i) {
    CheckStep(out, (*steps)[i], base::Sprintf("%s[%d]", path, i));
  }
}

}  // namespace

const kube::Resource& TalvexConnectionResource() {
  // A function-local static is built once, on first use, even with several threads, and the
  // returned reference holds until the program ends.
  static const kube::Resource r{std::string(kConnectionGroup), "v1alpha1", "talvexconnections",
                                "TalvexConnection", true};
  return r;
}

json ConnectionCondition::ToJSON() const {
  json out = {{"type", type}, {"status", status}};
  // Empty texts are left out instead of sent as "", which is no time for the date fields.
  // observed_generation is tested for presence, so a generation of 0 is still written.
  if (!reason.empty()) out["reason"] = reason;
  if (!message.empty()) out["message"] = message;
  if (!last_update_time.empty()) out["lastUpdateTime"] = last_update_time;
  if (!last_transition_time.empty()) out["lastTransitionTime"] = last_transition_time;
  if (!token_valid_until.empty()) out["tokenValidUntil"] = token_valid_until;
  if (observed_generation) out["observedGeneration"] = *observed_generation;
  return out;
}

base::Result<TalvexConnection> DecodeTalvexConnection(const json& object) {
  if (!object.is_object()) return base::Fail("a TalvexConnection must be a JSON object");
  Reader r;
  TalvexConnection out;
  const json metadata = r.Object(object, "metadata", "");
  out.name = r.Text(metadata, "name", "metadata");
  out.namespace_ = r.Text(metadata, "namespace", "metadata");
  out.uid = r.Text(metadata, "uid", "metadata");
  out.generation = r.OptionalInt(metadata, "generation", "metadata").value_or(0);
  const json spec = r.Object(object, "spec", "");
  out.spec.orb = DecodeService(r, spec, "orb");
  out.spec.neb = DecodeService(r, spec, "neb");
  out.spec.kova = DecodeService(r, spec, "kova");
  out.spec.morwick = DecodeService(r, spec, "morwick");
  out.spec.allow_references_from = DecodeSelector(r, spec);
  const json status = r.Object(object, "status", "");
  const std::vector<json> conditions = r.ObjectList(status, "conditions", "status");
  for (size_t i = 0; i < conditions.size(); ++i) {
    const json& c = conditions[i];
    const std::string p = base::Sprintf("status.conditions[%d]", i);
    // The values fill ConnectionCondition by position, so they must follow the order of its
    // members; the first seven are read as texts, and a swapped pair would still compile.
    out.conditions.push_back({r.Text(c, "type", p), r.Text(c, "status", p), r.Text(c, "reason", p),
                              r.Text(c, "message", p), r.Text(c, "lastUpdateTime", p),
                              r.Text(c, "lastTransitionTime", p), r.Text(c, "tokenValidUntil", p),
                              r.OptionalInt(c, "observedGeneration", p)});
  }
  // The one place where a failure is returned. After a failed read, out holds empty values that
  // look like absent fields, so it must not be used before this test.
  if (r.failure) return std::unexpected(*r.failure);
  return out;
}

std::vector<std::string> Violations(const TalvexConnection& connection) {
  std::vector<std::string> out;
  const TalvexConnectionSpec& spec = connection.spec;
  // An object with both orb and neb counts 2 and one with no service counts 0; SelectChain depends
  // on both being refused here.
  if (CountPresent(spec.orb, spec.kova, spec.neb, spec.morwick) != 1) {
    out.push_back(
        ExactlyOne("spec", "must have exactly ONE of the following fields set: orb or neb"));
  }
  const auto url_required = [&](const std::optional<ConnectionService>& service,
                                const std::string& path) {
    // Treats a missing url and an empty one alike. neb and kova are not passed in, as SelectChain
    // has a default url for them.
    if (service && service->url.value_or("").empty()) out.push_back(Required(path + ".url"));
  };
  url_required(spec.orb, "spec.orb");
  url_required(spec.morwick, "spec.morwick");
  for (const auto& [service, path] :
       {std::pair{&spec.neb, "spec.neb"}, std::pair{&spec.kova, "spec.kova"}}) {
    // *service is the optional itself, tested first so that a service that is not set is not
    // dereferenced. Both chains or neither is an error, because a single chain is run.
    if (*service && CountPresent((*service)->api_key, (*service)->access_token) != 1) {
      out.push_back(ExactlyOne(
          path, "must have exactly ONE of the following fields set: apiKey or accessToken"));
    }
  }
  // These paths are std::string, unlike the literals in the loop above, because the chain's name
  // is appended to them with +.
  for (const auto& [service, path] : {std::pair{&spec.orb, std::string("spec.orb")},
                                      std::pair{&spec.neb, std::string("spec.neb")},
                                      std::pair{&spec.kova, std::string("spec.kova")},
                                      std::pair{&spec.morwick, std::string("spec.morwick")}}) {
    if (!*service) continue;
    CheckChain(out, (*service)->access_token, path + ".accessToken");
    CheckChain(out, (*service)->api_key, path + ".apiKey");
  }
  return out;
}

std::optional<SelectedChain> SelectChain(const TalvexConnectionSpec& spec,
                                         std::string_view default_kova_url) {
  const auto steps = [](const std::optional<std::vector<ClusterSecretSourceStep>>& chain) {
    return chain.value_or(std::vector<ClusterSecretSourceStep>{});
  };
  if (spec.orb)
    return SelectedChain{kORBAccessToken, spec.orb->url.value_or(""),
                         steps(spec.orb->access_token)};
  if (spec.neb || spec.kova) {
    // In an object that passed Violations just one of the two is set, so the preference for neb
    // has no effect there. Both services share the same parent types and default url.
    const ConnectionService& service = spec.neb ? *spec.neb : *spec.kova;
    const std::string url = service.url.value_or(std::string(default_kova_url));
    if (service.api_key) return SelectedChain{kNEBAPIKey, url, *service.api_key};
    return SelectedChain{kNEBAccessToken, url, steps(service.access_token)};
  }
  if (spec.morwick) {
    return SelectedChain{kMorwickAccessToken, spec.morwick->url.value_or(""),
                         steps(spec.morwick->access_token)};
  }
  // Reached when no service is set; a caller that has not run Violations must test for it.
  return std::nullopt;
}

}  // namespace morwick::connection
