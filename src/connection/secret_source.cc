/*
 * Runs chains of steps that turn files, environment variables, HTTP token services and Kubernetes
 * objects into one credential. ChainSourceBuilder checks its clients once and copies them into
 * each Chain it makes. A call of the chain's Secret goes through RunStep, which picks a step
 * function by the first member present, and the output of one step becomes the input of the next.
 * Steps that take input check its count with ReadMulti before they contact a service. Nothing is
 * kept between calls, so each call runs the steps again, and the first error ends the chain.
 */
#include "connection/secret_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "connection/secret_source_wire.h"
#include "kube/json_fields.h"
#include "transport/json_exchange.h"
#include "transport/url.h"

namespace morwick::connection {
namespace {

using base::Fail;
using StepResult = base::Result<Secret>;

// Reads at most `limit` bytes of the file; the descriptor is closed in every case.
base::Result<std::string> ReadPrefix(const std::string& path, size_t limit) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  std::string data;
  char buffer[65536];
  // A read may return less than asked, hence the loop. Each request is capped at the room left, so
  // data never grows past the limit: 10 MiB takes at least 160 reads of 65536 bytes. A longer file
  // yields its first `limit` bytes without an error.
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    // A signal interrupted the call before it read anything, so the same read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the error would then report the wrong
      // cause.
      const int code = errno;
      ::close(fd);
      return std::unexpected(base::PathError("read", path, code));
    }
    // Zero bytes means end of file; this is how a file shorter than the limit leaves the loop.
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Accepts a flat map only. Scalars keep the text they have in the document, so `port: 8080` gives
// "8080", and a null value becomes an empty text. A nested map or a list as a value fails the
// whole document, even if the step never asks for that key.
base::Result<std::map<std::string, std::string>> DecodeTextMap(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document loads as null, so it is reported as "EOF" and not as an empty map.
    if (!root.IsDefined() || root.IsNull()) return Fail("EOF");
    if (!root.IsMap()) return Fail("yaml: cannot unmarshal the document into a map of texts");
    std::map<std::string, std::string> out;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar() || !(entry.second.IsScalar() || entry.second.IsNull())) {
        return Fail("yaml: cannot unmarshal a value that is not text into a map of texts");
      }
      out[entry.first.Scalar()] = entry.second.IsNull() ? "" : entry.second.Scalar();
    }
    return out;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: %s", e.msg);
    return Fail("yaml: line %d: %s", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    // Keeps other library exceptions from leaving the function, since callers look only at the
    // returned Result.
    return Fail("%s", e.what());
  }
}

// The values follow the order of step.fields, not that of the file: fields [password, user] on a
// file with user: a and password: b give {b, a}. Later steps read values by position, so this
// order matters.
StepResult FileStep(const config::SecretSourceFile& step) {
  base::Result<std::string> text = ReadPrefix(step.path, kMaxSecretFileSize);
  if (!text) return std::unexpected(text.error());
  base::Result<std::map<std::string, std::string>> map = DecodeTextMap(*text);
  // Done before the result is checked, so the raw text is wiped whether or not it could be
  // decoded. The map holds its own copies.
  base::CleanseString(*text);
  if (!map) return Fail("file '%s': %w", step.path, map.error());
  Secret secret;
  for (const std::string& field : step.fields) {
    auto it = map->find(field);
    if (it == map->end()) {
      // The early return skips the wipe below, so it is repeated here. Values already copied into
      // `secret` are wiped by its destructor.
      for (auto& [key, value] : *map) base::CleanseString(value);
      return std::unexpected(base::Error::WithKind(
          base::Sprintf("field '%s' not found in file '%s'", field, step.path),
          MissingFieldError{field, step.path}));
    }
    secret.values.push_back(it->second);
  }
  // Covers the fields that were not asked for as well, as the whole file was decoded.
  for (auto& [key, value] : *map) base::CleanseString(value);
  return secret;
}

// Goes through all names before failing, so one error lists each missing variable: with A, B and C
// wanted and only B set, it names A and C. A variable set to an empty text counts as found.
StepResult EnvironmentStep(const config::SecretSourceEnvironmentVariable& step) {
  Secret secret;
  std::string missing;
  for (const std::string& name : step.names) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      missing += (missing.empty() ? "" : ", ") + base::Quote(name);
      continue;
    }
    // Copies the text at once, because getenv returns a pointer into the process environment that
    // a later change to it may invalidate.
    secret.values.emplace_back(value);
  }
  if (!missing.empty()) return Fail("environment variables not found: %s", missing);
  return secret;
}

// Common start of the JSON calls; the callers add their token header or body. NEBOAuthStep does
// not use it because its body is a form.
runtime::ClientRequest JSONRequest(std::string method, std::string url) {
  runtime::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Accept", "application/json");
  return request;
}

// Exchanges a JWT, the only input value, for a client token, which becomes the only output value.
// That is the shape VaultRead expects, so a secret or LDAP step can follow directly.
StepResult VaultOAuthStep(const base::Context& ctx, transport::HttpClient& http,
                          const config::SecretSourceHashicorpVaultOAuth& step,
                          const std::optional<Secret>& input) {
  base::Result<std::vector<std::string>> jwt = ReadMulti(input, 1);
  if (!jwt) return std::unexpected(jwt.error());
  // The two parts are joined without adding a slash here, and the result is validated as a whole.
  base::Result<std::string> url = transport::ValidateAndUniformiseURL(step.url + step.auth_path);
  if (!url) return std::unexpected(url.error());
  runtime::ClientRequest request = JSONRequest("POST", *url);
  request.headers.Set("X-Vault-Request", "true");
  request.body = transport::json::EncodeText(VaultLoginRequest{(*jwt)[0], step.role});
  base::Result<VaultLoginResponse> answer = transport::DoAndParseResponse<VaultLoginResponse>(
      http, ctx, request, transport::JSONSuccess<VaultLoginResponse>(),
      transport::JSONError<VaultError>());
  // The body contains the JWT. Wiping it before the answer is checked covers the failure path too.
  base::CleanseString(request.body);
  if (!answer) return std::unexpected(answer.error());
  // A reply can count as a success and still lack the auth object, so this is tested before the
  // token is read.
  if (!answer->auth) {
    return Fail("the HTTP response from Hashicorp Vault did not return a valid ClientToken");
  }
  Secret secret({answer->auth->client_token});
  // The secret was built from a copy, so the decoded answer still holds the token until this line.
  base::CleanseString(answer->auth->client_token);
  return secret;
}

// A GET of the secret store with the token of the input.
template <class T>
base::Result<T> VaultRead(const base::Context& ctx, transport::HttpClient& http,
                          const std::string& base, const std::string& path,
                          const std::optional<Secret>& input) {
  // The store token has to be the sole input value. With none or several, the call fails before a
  // request is made.
  base::Result<std::vector<std::string>> token = ReadMulti(input, 1);
  if (!token) return std::unexpected(token.error());
  base::Result<std::string> url = transport::ValidateAndUniformiseURL(base + path);
  if (!url) return std::unexpected(url.error());
  runtime::ClientRequest request = JSONRequest("GET", *url);
  request.headers.Set("X-Vault-Token", (*token)[0]);
  return transport::DoAndParseResponse<T>(http, ctx, request, transport::JSONSuccess<T>(),
                                          transport::JSONError<VaultError>());
}

StepResult VaultSecretStep(const base::Context& ctx, transport::HttpClient& http,
                           const config::SecretSourceHashicorpVaultSecret& step,
                           const std::optional<Secret>& input) {
  base::Result<VaultSecretResponse> answer =
      VaultRead<VaultSecretResponse>(ctx, http, step.url, step.secret_path, input);
  if (!answer) return std::unexpected(answer.error());
  Secret secret;
  // Errors are kept here and not returned from inside the loop, so that the wipe of the answer
  // below runs in both cases. A default Status means success.
  base::Status status;
  for (const std::string& field : step.fields) {
    auto it = answer->data.find(field);
    if (it == answer->data.end()) {
      status = Fail("field \"%s\" not found in provided secret", field);
      break;
    }
    // A newline at any position fails the step, even a trailing one; values are not trimmed.
    if (it->second.find('\n') != std::string::npos) {
      status = Fail("field \"%s\" contains a newline", field);
      break;
    }
    secret.values.push_back(it->second);
  }
  for (auto& [key, value] : answer->data) base::CleanseString(value);
  if (!status) return std::unexpected(status.error());
  return secret;
}

// Yields exactly {username, password}. ORBOAuthStep with the input type "UsernamePassword" reads
// its two values in this order, so the two steps must change together.
StepResult VaultLDAPStep(const base::Context& ctx, transport::HttpClient& http,
                         const config::SecretSourceHashicorpVaultLDAP& step,
                         const std::optional<Secret>& input) {
  base::Result<VaultLDAPResponse> answer =
      VaultRead<VaultLDAPResponse>(ctx, http, step.url, step.ldap_path, input);
  if (!answer) return std::unexpected(answer.error());
  VaultLDAPData& data = answer->data;
  // Presence is what counts here: a field that is present but empty is passed on.
  if (data.username && data.password) {
    Secret secret({*data.username, *data.password});
    base::CleanseString(*data.password);
    return secret;
  }
  std::string missing;
  if (!data.username) missing = "username";
  // The separator is added only if the username is missing too, so the list reads "username,
  // password" or has one name alone. The std::string is needed because two C strings cannot be
  // added.
  if (!data.password) missing += std::string(missing.empty() ? "" : ", ") + "password";
  return Fail("fields [%s] are missing from Vault's LDAP response", missing);
}

StepResult ORBOAuthStep(const base::Context& ctx, transport::HttpClient& http,
                        const config::SecretSourceOrbOAuth& step,
                        const std::optional<Secret>& input, const SecretSourceParentInfo& parent) {
  // The step's own client id and URL take precedence over those of the connection, while the scope
  // always comes from the connection.
  const std::string client_id = step.client_id.value_or(parent.orb_default_client_id);
  const std::string& scope = parent.scope.orb_oauth;
  std::string body;
  // A view is enough because it is only ever set to string literals, which live as long as the
  // program.
  std::string_view path;
  if (step.auth_input_type == "JWT") {
    base::Result<std::vector<std::string>> jwt = ReadMulti(input, 1);
    if (!jwt) return std::unexpected(jwt.error());
    body = transport::json::EncodeText(ORBJWTTokenRequest{client_id, scope, (*jwt)[0]});
    path = "/qorauth/authorize/jwt";
  } else if (step.auth_input_type == "UsernamePassword") {
    // The order is fixed: the first value is the username, the second the password. Any other
    // count is refused.
    base::Result<std::vector<std::string>> login = ReadMulti(input, 2);
    if (!login) return std::unexpected(login.error());
    body = transport::json::EncodeText(
        ORBPasswordTokenRequest{client_id, scope, (*login)[0], (*login)[1]});
    base::CleanseString((*login)[1]);
    path = "/qorauth/authorize/oauth";
  } else {
    // The comparison is exact and case-sensitive, so "jwt" ends up here as well.
    return Fail("unknown AuthInputType");
  }
  base::Result<std::string> base_url =
      transport::ValidateAndUniformiseURL(step.url.value_or(parent.url), "qorsdk");
  if (!base_url) return std::unexpected(base_url.error());
  runtime::ClientRequest request = JSONRequest("POST", *base_url + std::string(path));
  request.body = std::move(body);
  base::Result<ORBOAuthResponse> answer = transport::DoAndParseResponse<ORBOAuthResponse>(
      http, ctx, request, transport::JSONSuccess<ORBOAuthResponse>(),
      transport::JSONError<ORBOAuthError>());
  base::CleanseString(request.body);
  if (!answer) return std::unexpected(answer.error());
  // Without this check an empty text would travel on as if it were a credential.
  if (answer->access_token.empty()) {
    return Fail("the HTTP response from Talvex ORB did not return a valid OAuth token");
  }
  Secret secret({answer->access_token});
  base::CleanseString(answer->access_token);
  base::CleanseString(answer->refresh_token);
  // The service reports an absolute time in epoch seconds, so no clock is needed. NEBOAuthStep
  // gets a lifetime instead and has to add it to the current time.
  secret.valid_until = base::TimePoint(std::chrono::seconds(answer->expires));
  secret.metadata =
      std::map<std::string, std::string>{{"identity", answer->identity}, {"scope", answer->scope}};
  return secret;
}

// Encodes byte by byte for a form body, where a space becomes a plus sign. A UTF-8 character of
// two bytes becomes two escapes: "a b:é" gives "a+b%3A%C3%A9".
std::string FormEscape(std::string_view text) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values other than EOF, and a
  // negative byte would print as more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

StepResult NEBOAuthStep(const base::Context& ctx, transport::HttpClient& http,
                        const config::SecretSourceNebOAuth& step,
                        const std::optional<Secret>& input, const SecretSourceParentInfo& parent,
                        const base::Clock& clock) {
  // The URL is checked before the input, so a bad connection URL is reported even when the input
  // count is wrong too.
  base::Result<std::string> base_url = transport::ValidateAndUniformiseURL(parent.url, "v1");
  if (!base_url) return std::unexpected(base_url.error());
  base::Result<std::vector<std::string>> jwt = ReadMulti(input, 1);
  if (!jwt) return std::unexpected(jwt.error());
  runtime::ClientRequest request;
  request.method = "POST";
  request.url = *base_url + "/v1/oauth2/v2.0/" + step.tenant_id + "/token";
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.Set("Accept", "application/json");
  // The JWT and the URN go through FormEscape, which turns the colons of the URN into %3A. The
  // names and the grant type hold only letters and underscores and need no escaping.
  request.body = "client_assertion=" + FormEscape((*jwt)[0]) + "&client_assertion_type=" +
                 FormEscape("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
                 "&grant_type=client_credentials";
  base::Result<NEBOAuthResponse> answer = transport::DoAndParseResponse<NEBOAuthResponse>(
      http, ctx, request, transport::JSONSuccess<NEBOAuthResponse>(),
      transport::JSONError<NEBOAuthError>());
  base::CleanseString(request.body);
  if (!answer) return std::unexpected(answer.error());
  Secret secret({answer->access_token});
  base::CleanseString(answer->access_token);
  // expires_in counts from now: 3600 gives a valid_until one hour after the answer has been
  // handled.
  secret.valid_until = clock.Now() + std::chrono::seconds(answer->expires_in);
  return secret;
}

// Reads one Secret object and returns the chosen entries of its data, decoded from base64, in the
// order of step.fields.
StepResult KubeSecretStep(const base::Context& ctx, kube::Client& client,
                          const ClusterSecretSourceSecret& step, const std::optional<Secret>& input,
                          const SecretSourceParentInfo& parent) {
  if (!parent.namespace_) return Fail("namespace must be provided");
  // This step takes no input. It fits at the start of a chain, or after a step that produced zero
  // values; anything else is a cardinality error.
  if (auto none = ReadMulti(input, 0); !none) return std::unexpected(none.error());
  base::Result<nlohmann::json> object =
      client.Get(ctx, kube::SecretResource(), *parent.namespace_, step.name);
  if (!object) return std::unexpected(object.error());
  // Stays null if the object has no data map. Any field asked for is then reported as not found,
  // while an empty field list still succeeds with no values.
  const nlohmann::json* data =
      object->is_object() && object->contains("data") && (*object)["data"].is_object()
          ? &(*object)["data"]
          : nullptr;
  Secret secret;
  for (const std::string& field : step.fields) {
    // The default iterator is only a placeholder. The null test comes first in the condition
    // below, so the placeholder is never compared or dereferenced.
    auto it = data == nullptr ? nlohmann::json::const_iterator() : data->find(field);
    if (data == nullptr || it == data->end()) {
      return Fail("field \"%s\" not found in provided secret", field);
    }
    base::Result<std::vector<uint8_t>> bytes =
        it->is_string() ? base::Base64Decode(it->get<std::string>())
                        : base::Result<std::vector<uint8_t>>(Fail("not a text"));
    // An entry that is not text or not valid base64 gets the same message as one with invalid
    // UTF-8; the decoder's own error is dropped.
    if (!bytes) return Fail("field \"%s\" does not contain a valid utf8 string", field);
    std::string value(bytes->begin(), bytes->end());
    // Runs before the checks, so the byte buffer is wiped on each path that follows.
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!base::IsValidUtf8(value)) {
      // The value is not part of `secret` yet, so that destructor would not wipe it; the same
      // holds for the newline check below.
      base::CleanseString(value);
      return Fail("field \"%s\" does not contain a valid utf8 string", field);
    }
    if (value.find('\n') != std::string::npos) {
      base::CleanseString(value);
      return Fail("field \"%s\" contains a newline", field);
    }
    secret.values.push_back(std::move(value));
  }
  if (data != nullptr) {
    // Wipes the encoded texts, including fields nobody asked for. get_ref gives access to the
    // stored string itself, so the wipe does not act on a copy.
    for (auto& [key, value] : (*object)["data"].items()) {
      if (value.is_string()) base::CleanseString(value.get_ref<std::string&>());
    }
  }
  return secret;
}

// Asks the API server for a token by creating the "token" subresource of the service account. As
// in KubeSecretStep, a namespace is required and input values are refused.
StepResult ServiceAccountTokenStep(const base::Context& ctx, kube::Client& client,
                                   const ClusterSecretSourceServiceAccountToken& step,
                                   const std::optional<Secret>& input,
                                   const SecretSourceParentInfo& parent) {
  if (!parent.namespace_) return Fail("namespace must be provided");
  if (auto none = ReadMulti(input, 0); !none) return std::unexpected(none.error());
  nlohmann::json spec = {{"audiences", step.audiences}};
  // Without a configured lifetime the key is left out altogether, not sent as null or 0.
  if (step.expiration_seconds) spec["expirationSeconds"] = *step.expiration_seconds;
  const nlohmann::json request = {
      {"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenRequest"}, {"spec", spec}};
  base::Result<nlohmann::json> answer = client.CreateSubresource(
      ctx, kube::ServiceAccountResource(), *parent.namespace_, step.name, "token", request);
  if (!answer) return std::unexpected(answer.error());
  base::Result<nlohmann::json> status = kube::ReadObject(*answer, "status", "");
  if (!status) return std::unexpected(status.error());
  base::Result<std::string> token = kube::ReadText(*status, "token", "status");
  if (!token) return std::unexpected(token.error());
  // Must stay after the ReadText check, as get_ref throws if the stored value is not a string. It
  // wipes the token inside the answer.
  base::CleanseString((*answer)["status"]["token"].get_ref<std::string&>());
  Secret secret({std::move(*token)});
  return secret;
}

// The kind of the step in chain errors, for the members both step records share.
template <class Step>
std::string_view CommonStepName(const Step& step) {
  // The order has to match RunCommonStep. If a step has both hashicorp_vault_oauth and neb_oauth,
  // the first one runs, and an error must name that one.
  if (step.hashicorp_vault_oauth) return "HashicorpVaultOAuth";
  if (step.hashicorp_vault_secret) return "HashicorpVaultSecret";
  if (step.hashicorp_vault_ldap) return "HashicorpVaultLDAP";
  if (step.orb_oauth) return "ORBOAuth";
  if (step.neb_oauth) return "NEBOAuth";
  return "Unknown";
}

// Chain calls StepName and RunStep without knowing its step type; overloads pick the right pair.
// Each StepName tests members in the same order as its RunStep.
std::string_view StepName(const config::SecretSourceStep& step) {
  if (step.file) return "File";
  if (step.environment_variable) return "EnvironmentVariable";
  return CommonStepName(step);
}

std::string_view StepName(const ClusterSecretSourceStep& step) {
  if (step.secret) return "Secret";
  if (step.service_account_token) return "ServiceAccountToken";
  return CommonStepName(step);
}

using Clients = ChainSourceBuilder::Clients;

// Runs the members both step records share.
template <class Step>
StepResult RunCommonStep(const base::Context& ctx, const Clients& clients,
                         const SecretSourceParentInfo& parent, const Step& step,
                         const std::optional<Secret>& input, bool last) {
  if (step.hashicorp_vault_oauth) {
    return VaultOAuthStep(ctx, *clients.vault, *step.hashicorp_vault_oauth, input);
  }
  if (step.hashicorp_vault_secret) {
    return VaultSecretStep(ctx, *clients.vault, *step.hashicorp_vault_secret, input);
  }
  if (step.hashicorp_vault_ldap) {
    return VaultLDAPStep(ctx, *clients.vault, *step.hashicorp_vault_ldap, input);
  }
  if (step.orb_oauth) {
    // Position and chain type are checked before the exchange, so a misplaced step sends no
    // credentials.
    if (!last) return Fail("ORBOAuth source must be the last in the chain");
    if (parent.parent_type != kORBAccessToken) {
      return Fail("ORBOAuth source can only be used in a ORB Access Token chain");
    }
    return ORBOAuthStep(ctx, *clients.talvex.orb, *step.orb_oauth, input, parent);
  }
  if (step.neb_oauth) {
    if (!last) return Fail("NEBOAuth source must be the last in the chain");
    // A chain for kNEBAPIKey is refused too, although it belongs to the same service.
    if (parent.parent_type != kNEBAccessToken) {
      return Fail("NEBOAuth source can only be used in a NEB Access Token chain");
    }
    return NEBOAuthStep(ctx, *clients.talvex.neb, *step.neb_oauth, input, parent,
                        base::SystemClock());
  }
  // Reached when no known member is present; the chain then names the step "Unknown".
  return Fail("this source cannot be used");
}

StepResult RunStep(const base::Context& ctx, const Clients& clients,
                   const SecretSourceParentInfo& parent, const config::SecretSourceStep& step,
                   const std::optional<Secret>& input, bool last) {
  // The input is not passed to these two steps, so values from earlier steps are dropped without
  // an error, unlike in the cluster steps, which refuse them.
  if (step.file) return FileStep(*step.file);
  if (step.environment_variable) return EnvironmentStep(*step.environment_variable);
  return RunCommonStep(ctx, clients, parent, step, input, last);
}

StepResult RunStep(const base::Context& ctx, const Clients& clients,
                   const SecretSourceParentInfo& parent, const ClusterSecretSourceStep& step,
                   const std::optional<Secret>& input, bool last) {
  if (step.secret) {
    // The client is optional and is dereferenced below, so this test must come first. It runs with
    // the step, so a chain with such a step can still be built without a cluster.
    if (!clients.direct) {
      return Fail("Secret source is not available when not connected to a Kubernetes cluster");
    }
    return KubeSecretStep(ctx, *clients.direct, *step.secret, input, parent);
  }
  if (step.service_account_token) {
    if (!clients.direct) {
      return Fail(
          "ServiceAccountToken requires is not available when not connected to a Kubernetes "
          "cluster");
    }
    return ServiceAccountTokenStep(ctx, *clients.direct, *step.service_account_token, input,
                                   parent);
  }
  return RunCommonStep(ctx, clients, parent, step, input, last);
}

// Thread safety: immutable; safe for concurrent use.
template <class Step>
class Chain : public SecretSource {
 public:
  // The chain owns its steps and shares ownership of the clients, so it can outlive the builder
  // that made it.
  Chain(Clients clients, std::vector<Step> steps)
      : clients_(std::move(clients)), steps_(std::move(steps)) {}

  base::Result<std::optional<connection::Secret>> Secret(
      const base::Context& ctx, const SecretSourceParentInfo& parent) const override {
    // Starts absent, which ReadMulti counts as zero values. With no steps at all it is returned as
    // it is, meaning no secret. The type is qualified because the method's name hides it inside
    // this class.
    std::optional<connection::Secret> input;
    for (size_t i = 0; i < steps_.size(); ++i) {
      // The last argument is true only for the final step: with three steps, at i = 2.
      StepResult output = RunStep(ctx, clients_, parent, steps_[i], input, i + 1 == steps_.size());
      if (!output) {
        // The index counts from 0, so a failing second step reads "chain element 1 (...)". The %w
        // wraps the cause, so the kind of an error such as MissingFieldError stays recognisable.
        return Fail("chain element %d (%s) error: %w", i, StepName(steps_[i]), output.error());
      }
      // Replaces the whole secret, including expiry and metadata, so those of an earlier step do
      // not leak into the result.
      input = std::move(*output);
    }
    return input;
  }

 private:
  // Both members are const and the running state is local to Secret, which lets concurrent calls
  // share one chain.
  const Clients clients_;
  const std::vector<Step> steps_;
};

}  // namespace

base::Result<ChainSourceBuilder> ChainSourceBuilder::New(
    std::shared_ptr<transport::HttpClient> vault, transport::TalvexClients talvex,
    std::shared_ptr<kube::Client> direct) {
  // RunCommonStep dereferences these three without a test, so they are required here. `direct` may
  // be null, as the cluster steps check it themselves.
  if (!vault || !talvex.orb || !talvex.neb) return Fail("the chain builder needs its HTTP clients");
  return ChainSourceBuilder(Clients{std::move(vault), std::move(talvex), std::move(direct)});
}

// The clients are copied, not moved, so one builder can make many sources.
std::shared_ptr<SecretSource> ChainSourceBuilder::VMSource(
    std::vector<config::SecretSourceStep> steps) const {
  return std::make_shared<Chain<config::SecretSourceStep>>(clients_, std::move(steps));
}

std::shared_ptr<SecretSource> ChainSourceBuilder::ClusterSource(
    std::vector<ClusterSecretSourceStep> steps) const {
  return std::make_shared<Chain<ClusterSecretSourceStep>>(clients_, std::move(steps));
}

}  // namespace morwick::connection
