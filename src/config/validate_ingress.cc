// Checks of the sections through which requests reach the service:
// controller, server and identityDocument.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "base/duration.h"
#include "base/secret.h"
#include "base/url.h"
#include "config/acme_settings.h"
#include "config/aws_certificates_document.h"
#include "config/file_checks.h"
#include "config/validate_internal.h"

namespace morwick::config {
namespace {

// Walks the parsed configuration and appends one entry to the caller's FieldErrors per broken
// rule, so that one run reports many problems together. CheckIngress is the entry point and hands
// the sections that are present to their own checks, which build dotted and indexed paths with
// Child and Index as they descend. The TCP listener rules are shared by the server,
// identityDocument and acme sections. Several checks open the files the configuration names, so
// the result depends on the machine as well as on the text. The context is only read, and it must
// carry the policy names before the run starts.
bool IsIPAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton may write here; IPv4
  // fills four. The bytes are dropped, since only the return value 1, meaning the text parsed,
  // matters.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool StartsWithHTTPS(const std::string& s) { return s.starts_with("https://"); }

// Plain range comparisons keep the answer independent of the locale, unlike std::islower.
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A Google project id (a lowercase letter, 4 to 28 of lowercase letters, digits
// or "-", then a lowercase letter or digit) or a project number (1 to 19 digits).
bool IsGoogleProjectIdentifier(const std::string& id) {
  // The number form is tried first because "12345" would fail the rules below, being too short and
  // not starting with a letter.
  const bool is_number =
      !id.empty() && id.size() <= 19 && id.find_first_not_of("0123456789") == std::string::npos;
  if (is_number) return true;
  // The bounds are the first and last characters plus 4 to 28 between them. Returning here also
  // guarantees that front() and back() below have a character to read.
  if (id.size() < 6 || id.size() > 30) return false;
  if (id.front() < 'a' || id.front() > 'z' || !IsLowerOrDigit(id.back())) return false;
  // The first and last characters were settled above, so the loop covers only the middle, where
  // "-" is allowed too. "my-app-1" passes, while "my-app-" has already failed on its last
  // character.
  for (size_t i = 1; i + 1 < id.size(); ++i) {
    if (!IsLowerOrDigit(id[i]) && id[i] != '-') return false;
  }
  return true;
}

// The checks are independent of one another, so a controller with several mistakes gets an error
// for each. ctx.in_cluster must point to an environment before this is called, because it is
// dereferenced without a test.
void CheckController(const std::string& path, const Controller& c, const ValidationContext& ctx,
                     FieldErrors& errs) {
  if (c.leader_election_namespace.empty()) {
    errs.push_back(
        Required(Child(path, "leaderElectionNamespace"), "must define leader election namespace"));
  }
  // Zero and negative durations are reported alike, as a missing value.
  if (c.max_csr_duration.count() <= 0) {
    errs.push_back(Required(Child(path, "maxCSRDuration"), "must define max CSR duration"));
  }
  // A trial load: the resulting RestConfig is discarded and only a failure is kept, with the
  // loader's own message. It runs even when the kubeconfig path is empty, since the in-cluster
  // environment is passed as well.
  if (base::Result<kube::RestConfig> rest = kube::LoadRestConfig(
          c.kubeconfig_file.path, kube::Sources::kPathOrInCluster, *ctx.in_cluster);
      !rest) {
    errs.push_back(Invalid(Child(path, "kubeconfigFile"), BadValue::Named(c.kubeconfig_file.path),
                           rest.error().message()));
  }
  if (c.cert_manager) {
    const std::string cm_path = Child(path, "cert-manager");
    if (c.cert_manager->group_name.empty()) {
      errs.push_back(Required(Child(cm_path, "groupName"), "must define issuer group to watch"));
    }
    const File& ca = c.cert_manager->ca_file;
    // The CA file is optional, so an empty entry is skipped. For a named file,
    // CertificateFileError returns text on failure and nothing on success, which is why a value
    // here means an error.
    if (!ca.empty()) {
      if (std::optional<std::string> err = CertificateFileError(ca.path)) {
        errs.push_back(Invalid(Child(cm_path, "caFile"), BadValue::Named(ca.path), *err));
      }
    }
  }
  if (c.kubernetes_csr && c.kubernetes_csr->signer_name.empty()) {
    errs.push_back(Required(Child(Child(path, "kubernetes-csr"), "signerName"),
                            "must define signer name to watch"));
  }
  // The two flags are equal when both sections are present or both are absent, and either case is
  // an error. With only cert-manager set, true differs from false and the check passes.
  if (c.cert_manager.has_value() == c.kubernetes_csr.has_value()) {
    errs.push_back(Required(path, "must supply exactly one of: cert-manager, kubernetes-csr"));
  }
  CheckAllowedPolicies(Child(path, "allowedPolicies"), c.allowed_policies, ctx, errs);
}

// Each variant that is present is checked for its own required fields, even when more than one is
// given; the count at the end then reports the choice itself as wrong.
void CheckCustomClaims(const std::string& path, const JWTCustomClaims& jwt,
                       const ValidationContext& ctx, FieldErrors& errs) {
  if (jwt.static_ && jwt.static_->public_key_file.empty()) {
    errs.push_back(
        Required(Child(Child(path, "static"), "publicKeyFile"), "must define publicKeyFile"));
  }
  if (jwt.jwks && jwt.jwks->urls.empty()) {
    errs.push_back(Required(Child(Child(path, "jwks"), "urls"), "must define urls"));
  }
  if (jwt.oidc) {
    const std::string oidc_path = Child(path, "oidc");
    if (jwt.oidc->base_url.empty()) {
      errs.push_back(Required(Child(oidc_path, "baseUrl"), "must define baseUrl"));
    }
    if (jwt.oidc->audience.empty()) {
      errs.push_back(Required(Child(oidc_path, "audience"), "must define audience"));
    }
  }
  // The booleans add up as integers: static and oidc together give 2, none gives 0, and both are
  // refused because only a sum of 1 is accepted.
  if (jwt.static_.has_value() + jwt.jwks.has_value() + jwt.oidc.has_value() != 1) {
    errs.push_back(Required(path, "must supply exactly one of: static, jwks, or oidc"));
  }
  CheckAllowedPolicies(Child(path, "allowedPolicies"), jwt.allowed_policies, ctx, errs);
}

// Errors carry the client's index, as in clients[1].audience, so that entries can be told apart.
// An empty client list adds no error here.
void CheckStandardClaims(const std::string& path, const JWTStandardClaims& claims,
                         const ValidationContext& ctx, FieldErrors& errs) {
  const std::string clients_path = Child(path, "clients");
  for (size_t i = 0; i < claims.clients.size(); ++i) {
    const JWTClient& client = claims.clients[i];
    const std::string k = Index(clients_path, i);
    if (client.audience.empty())
      errs.push_back(Required(Child(k, "audience"), "restriction must be set"));
    if (client.issuer.empty())
      errs.push_back(Required(Child(k, "issuer"), "restriction must be set"));
    const std::string subjects_path = Child(k, "subjects");
    if (client.subjects.empty()) errs.push_back(Required(subjects_path, "restriction must be set"));
    // The index of the blank subject goes into the path. An empty list does not enter this loop
    // and was reported just above on the list itself.
    for (size_t j = 0; j < client.subjects.size(); ++j) {
      if (client.subjects[j].empty()) {
        errs.push_back(Required(Index(subjects_path, j), "restriction must be non-empty"));
      }
    }
    const std::string jwks_path = Child(k, "jwksURI");
    // This test and the next exclude each other, since one needs a jwksURI and the other needs
    // none, so a client gets at most one error at this path.
    if (!client.jwks_uri.empty() && !StartsWithHTTPS(client.jwks_uri)) {
      errs.push_back(
          Invalid(jwks_path, BadValue::Text(client.jwks_uri), "must be a HTTPS endpoint"));
    }
    if (client.jwks_uri.empty() && !StartsWithHTTPS(client.issuer)) {
      errs.push_back(
          Required(jwks_path, "if issuer is not a HTTPS base URI, a jwksURI must be provided"));
    }
    CheckAllowedPolicies(Child(k, "allowedPolicies"), client.allowed_policies, ctx, errs);
  }
}

// The rules for a listener on a port. CheckListener calls it for listeners without a unix socket,
// and the identityDocument and acme checks call it directly. The path given is the one that owns
// "port" and "tls".
void CheckTCPListener(const std::string& path, const ServerConfig& s, FieldErrors& errs) {
  if (s.port == 0) errs.push_back(Required(Child(path, "port"), "must supply a valid port number"));
  const std::string tls_path = Child(path, "tls");
  // The remaining rules read inside the tls section, so its absence must end the check here.
  if (!s.tls) {
    errs.push_back(Required(tls_path, "must supply a tls config"));
    return;
  }
  const std::string dns_path = Child(tls_path, "dnsNames");
  // One kind of name is enough: an IP address alone or a DNS name alone satisfies this.
  if (s.tls->dns_names.empty() && s.tls->ip_address.empty()) {
    errs.push_back(Required(dns_path, "must supply at least one dnsName or ipAddress"));
  }
  if (!s.tls->ip_address.empty() && !IsIPAddress(s.tls->ip_address)) {
    errs.push_back(Invalid(Child(tls_path, "ipAddress"), BadValue::Text(s.tls->ip_address),
                           "invalid ip address"));
  }
  // A blank entry is reported on the list without its index, so two blank entries give two
  // identical errors. It also counts as an entry for the emptiness test above, which looks only at
  // the size of the list.
  for (const std::string& name : s.tls->dns_names) {
    if (name.empty()) errs.push_back(Required(dns_path, "dnsNames cannot be empty"));
  }
}

// A unix socket turns the TCP rules around: port and tls, required without it, are forbidden with
// it. The three socket checks are independent, so a listener that breaks them all gets three
// errors.
void CheckListener(const std::string& path, const ServerConfigWithUDS& l, FieldErrors& errs) {
  if (!l.uds) {
    CheckTCPListener(path, l, errs);
    return;
  }
  if (l.port != 0) {
    errs.push_back(
        Forbidden(Child(path, "port"), "no port is allowed when using unix domain socket"));
  }
  if (l.tls) {
    errs.push_back(Forbidden(Child(path, "tls"),
                             "no TLS properties are allowed when using unix domain socket"));
  }
  if (l.uds->socket_path.empty()) {
    errs.push_back(Required(Child(Child(path, "uds"), "socketPath"), "socketPath cannot be empty"));
  }
}

// The authentication method decides what is expected of the authorization section: required with
// jwt, forbidden with jwtStandardClaims and forbidden when neither is set. The listeners are
// checked afterwards, whatever the outcome of that choice.
void CheckServer(const std::string& path, const Server& s, const ValidationContext& ctx,
                 FieldErrors& errs) {
  const std::string authn_path = Child(path, "authentication");
  const std::string authz_path = Child(path, "authorization");
  // Stands in for an absent authentication section so that the code below can read authn without
  // testing for it. Both arms of the conditional are const lvalues of the same type, so the
  // reference binds to an existing object and nothing is copied.
  static const Authentication kNoAuthentication;
  const Authentication& authn = s.authentication ? *s.authentication : kNoAuthentication;
  if (authn.unix_socket) {
    CheckAllowedPolicies(Child(Child(authn_path, "unixSocket"), "allowedPolicies"),
                         authn.unix_socket->allowed_policies, ctx, errs);
  }
  // With both methods set, which rules apply is undecided, so only the conflict is reported;
  // neither method's fields nor the authorization section are looked at until it is resolved.
  if (authn.jwt && authn.jwt_standard_claims) {
    errs.push_back(
        Forbidden(Child(authn_path, "jwt"), "cannot specify both jwt and jwtStandardClaims"));
  } else if (authn.jwt) {
    CheckCustomClaims(Child(authn_path, "jwt"), *authn.jwt, ctx, errs);
    // A missing section and an empty configuration inside it are told apart by path. The second
    // test dereferences the optional, so it has to stay behind the first.
    if (!s.authorization) {
      errs.push_back(Required(authz_path, "must define server authorization"));
    } else if (s.authorization->configuration.empty()) {
      errs.push_back(Required(Child(authz_path, "configuration"), "must define configuration"));
    }
  } else if (authn.jwt_standard_claims) {
    CheckStandardClaims(Child(authn_path, "jwtStandardClaims"), *authn.jwt_standard_claims, ctx,
                        errs);
    if (s.authorization) {
      errs.push_back(Forbidden(authz_path,
                               "should not define authorization when using standard claim "
                               "authentication"));
    }
  } else if ((s.rest && s.rest->port != 0) || (s.grpc && s.grpc->port != 0)) {
    errs.push_back(Required(authn_path, "must define server authentication"));
  } else if (s.authorization) {
    errs.push_back(Forbidden(authz_path,
                             "should not define authorization when authentication is not defined"));
  }
  if (s.grpc) CheckListener(Child(path, "grpc"), *s.grpc, errs);
  if (s.rest) CheckListener(Child(path, "rest"), *s.rest, errs);
  // Having both listeners is fine; only having neither is an error.
  if (!s.grpc && !s.rest) errs.push_back(Required(path, "must supply a server config"));
}

// Dev mode forbids account, project or region details on an enabled provider, while talvex mode
// demands at least one identifier. A provider section that is absent is skipped, and its allowed
// policies are checked whenever it is present.
void CheckCloudProviders(const std::string& path, const CloudProviders& p,
                         const ValidationContext& ctx, FieldErrors& errs) {
  if (p.aws) {
    const std::string aws_path = Child(path, "aws");
    if (ctx.dev_mode && p.aws->enabled &&
        (!p.aws->account_ids.empty() || !p.aws->regions.empty())) {
      errs.push_back(Forbidden(aws_path, "no AWS properties are allowed in developer mode"));
    }
    if (ctx.talvex_mode && p.aws->account_ids.empty()) {
      errs.push_back(Required(Child(aws_path, "accountIds"),
                              "must supply at least one AWS cloud provider account id"));
    }
    CheckAllowedPolicies(Child(aws_path, "allowedPolicies"), p.aws->allowed_policies, ctx, errs);
  }
  if (p.google) {
    const std::string google_path = Child(path, "google");
    const std::string ids_path = Child(google_path, "ProjectIdentifiers");
    const GoogleCloudProvider& g = *p.google;
    // Unlike the AWS checks, these form one chain: a mode error hides the format check of the
    // identifiers, so the form of an identifier is judged only once the mode rules hold.
    if (ctx.dev_mode && g.enabled && (!g.project_identifiers.empty() || !g.regions.empty())) {
      errs.push_back(Forbidden(google_path, "no Google properties are allowed in developer mode"));
    } else if (ctx.talvex_mode && g.project_identifiers.empty()) {
      errs.push_back(
          Required(ids_path, "must supply at least one Google cloud project identifier"));
    } else {
      for (const std::string& id : g.project_identifiers) {
        if (!IsGoogleProjectIdentifier(id)) {
          // The offending identifier is put into the message because the path names only the list,
          // not the position in it.
          errs.push_back(Forbidden(ids_path, "not a valid Google cloud project identifier: " + id));
        }
      }
    }
    CheckAllowedPolicies(Child(google_path, "allowedPolicies"), g.allowed_policies, ctx, errs);
  }
  if (p.azure) {
    const std::string azure_path = Child(path, "azure");
    if (ctx.dev_mode && p.azure->enabled && !p.azure->subscription_ids.empty()) {
      errs.push_back(Forbidden(azure_path, "no Azure properties are allowed in developer mode"));
    }
    if (ctx.talvex_mode && p.azure->subscription_ids.empty()) {
      errs.push_back(Required(Child(azure_path, "SubscriptionIds"),
                              "must supply at least one Azure subscription id"));
    }
    CheckAllowedPolicies(Child(azure_path, "allowedPolicies"), p.azure->allowed_policies, ctx,
                         errs);
  }
  // Presence is what counts here, not the enabled flag: a provider section that is switched off
  // still satisfies the rule.
  if (!p.aws && !p.google && !p.azure) {
    errs.push_back(Required(path, "must supply at least one cloud provider"));
  }
}

// What the instance-identity server would refuse at start: a key-set URL that is not
// https, and an AWS certificates file that cannot be read or parsed.
void CheckCloudKeySources(const std::string& path, const CloudKeySources& s, FieldErrors& errs) {
  // The pair holds a reference to the URL, so neither string is copied. The first element spells
  // out the pair type and the second takes it over; the name serves as the last part of the error
  // path.
  for (const auto& [name, url] :
       {std::pair<std::string_view, const std::string&>{"azureJwksUrl", s.azure_jwks_url},
        {"googleJwksUrl", s.google_jwks_url}}) {
    // Both URLs are optional, and an empty one is not an error.
    if (url.empty()) continue;
    if (base::Status valid = base::ValidateURL(url, /*allow_insecure=*/false); !valid) {
      // The URL goes through RedactURL before it enters the error, because errors are meant to be
      // shown. The validator's message is passed on as it is.
      errs.push_back(Invalid(Child(path, name), BadValue::Text(base::RedactURL(url)),
                             valid.error().message()));
    }
  }
  if (!s.aws_certificates_file.empty()) {
    // The file is read and parsed only to learn whether that works; the parsed certificates are
    // dropped at the end of the block.
    if (auto read = ReadAwsCertificatesFile(s.aws_certificates_file.path); !read) {
      errs.push_back(Invalid(Child(path, "awsCertificatesFile"),
                             BadValue::Named(s.aws_certificates_file.path),
                             read.error().message()));
    }
  }
}

// A missing server section does not stop the check, so it can be reported together with faults in
// the key sources and providers. Missing providers end it, as nothing comes after them.
void CheckIdentityDocument(const std::string& path, const IdentityDocument& d,
                           const ValidationContext& ctx, FieldErrors& errs) {
  const std::string server_path = Child(path, "server");
  if (!d.server) {
    errs.push_back(Required(server_path, "must define identity document server"));
  } else {
    CheckTCPListener(server_path, *d.server, errs);
  }
  if (d.key_sources) CheckCloudKeySources(Child(path, "keySources"), *d.key_sources, errs);
  const std::string providers_path = Child(path, "cloudProviders");
  if (!d.cloud_providers) {
    errs.push_back(Required(providers_path, "must define cloud providers"));
    return;
  }
  CheckCloudProviders(providers_path, *d.cloud_providers, ctx, errs);
}

// Whether a libpq connection string (key=value pairs or a URI) names a password: a
// "password" key or parameter, or a URI's user information with a colon.
bool HoldsPassword(std::string_view conninfo) {
  // The search runs on a lowercase copy so that "Password=" is found as well. It matches the word
  // anywhere in the string, so "sslpassword=" counts too, whereas "passfile=" does not.
  std::string lower(conninfo);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("password") != std::string::npos) return true;
  const size_t scheme = lower.find("://");
  if (scheme == std::string::npos) return false;
  const std::string_view rest = std::string_view(lower).substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const size_t at = authority.rfind('@');
  // The colon must stand before the "@". "app:pw" has one and counts as a password; "db:5432"
  // without an "@" is a host and port and does not.
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string::npos;
}

// One database: the SQLite file, or PostgreSQL by connection string inline or in a
// file. The configuration is printed by `validate`, so an inline string must not hold
// a password; no error prints the string or the file's content.
void CheckAcmeStore(const std::string& path, const AcmeStore& s, FieldErrors& errs) {
  // Either PostgreSQL field selects that database. The two tests that follow then cover no
  // database at all and both kinds at once, so at most one of them reports.
  const bool postgres = !s.postgres_connection.empty() || !s.postgres_connection_file.empty();
  if (!postgres && s.sqlite_path.empty()) {
    errs.push_back(Required(Child(path, "sqlitePath"), "must define the database"));
  }
  if (postgres && !s.sqlite_path.empty()) {
    errs.push_back(Forbidden(Child(path, "sqlitePath"),
                             "must not be set together with a PostgreSQL connection"));
  }
  if (!s.postgres_connection.empty() && !s.postgres_connection_file.empty()) {
    errs.push_back(Forbidden(Child(path, "postgresConnection"),
                             "must not be set together with postgresConnectionFile"));
  }
  if (HoldsPassword(s.postgres_connection)) {
    errs.push_back(Forbidden(Child(path, "postgresConnection"),
                             "must not hold a password: put the connection string in "
                             "postgresConnectionFile, or the password in a passfile"));
  }
  if (!s.postgres_connection_file.empty()) {
    if (auto read = ReadPostgresConnectionFile(s.postgres_connection_file.path); !read) {
      errs.push_back(Invalid(Child(path, "postgresConnectionFile"),
                             BadValue::Named(s.postgres_connection_file.path),
                             read.error().message()));
    } else {
      // The content was read only to prove that it can be. It may hold a password, so it is wiped
      // before the string is released.
      base::CleanseString(*read);
    }
  }
}

void CheckAcme(const std::string& path, const Acme& a, const ValidationContext& ctx,
               FieldErrors& errs) {
  // The listener fields sit directly in the acme section, so a temporary ServerConfig is built
  // from them and errors appear at acme.port and acme.tls. The temporary lives until the call
  // returns.
  CheckTCPListener(path, ServerConfig{a.port, a.tls}, errs);
  if (!a.external_url.empty()) {
    if (base::Status valid = base::ValidateURL(a.external_url, /*allow_insecure=*/false); !valid) {
      errs.push_back(Invalid(Child(path, "externalURL"), BadValue::Text(a.external_url),
                             valid.error().message()));
    }
  }
  const std::string accounts_path = Child(path, "externalAccounts");
  // An absent externalAccountRequired counts as true, so accounts may be left out only after an
  // explicit false.
  if (a.external_account_required.value_or(true) && a.external_accounts.empty()) {
    errs.push_back(Required(accounts_path,
                            "must define at least one external account while "
                            "externalAccountRequired is true"));
  }
  // Key IDs seen so far in this section. An empty ID is never inserted, so two accounts without
  // one give two missing-ID errors and no duplicate; a repeated ID is reported on the later
  // account.
  std::set<std::string> key_ids;
  for (size_t i = 0; i < a.external_accounts.size(); ++i) {
    const AcmeExternalAccount& account = a.external_accounts[i];
    const std::string account_path = Index(accounts_path, i);
    if (account.key_id.empty()) {
      errs.push_back(Required(Child(account_path, "keyID"), "must define the key ID"));
    } else if (!key_ids.insert(account.key_id).second) {
      errs.push_back(Duplicate(Child(account_path, "keyID"), BadValue::Text(account.key_id)));
    }
    if (account.hmac_key_file.empty()) {
      errs.push_back(Required(Child(account_path, "hmacKeyFile"), "must define the HMAC key file"));
    } else if (auto key = ReadHMACKeyFile(account.hmac_key_file.path); !key) {
      errs.push_back(Invalid(Child(account_path, "hmacKeyFile"),
                             BadValue::Named(account.hmac_key_file.path), key.error().message()));
    } else {
      // The key was loaded only to test the file. OPENSSL_cleanse is used because a plain memset
      // on memory about to be freed may be optimised away.
      OPENSSL_cleanse(key->data(), key->size());
    }
    CheckAllowedPolicies(Child(account_path, "allowedPolicies"), account.allowed_policies, ctx,
                         errs);
  }
  CheckAllowedPolicies(Child(path, "allowedPolicies"), a.allowed_policies, ctx, errs);
  if (a.validation) {
    const std::string v_path = Child(path, "validation");
    const AcmeValidation& v = *a.validation;
    if (auto timeout = base::ParseDuration(v.timeout); !timeout) {
      errs.push_back(
          Invalid(Child(v_path, "timeout"), BadValue::Text(v.timeout), timeout.error().message()));
    } else if (timeout->count() <= 0) {
      errs.push_back(
          Invalid(Child(v_path, "timeout"), BadValue::Text(v.timeout), "must be positive"));
    }
    if (v.attempts < 1 || v.attempts > 10) {
      errs.push_back(Invalid(Child(v_path, "attempts"), BadValue::Int(v.attempts),
                             "must be between 1 and 10"));
    }
    for (size_t i = 0; i < v.allowed_networks.size(); ++i) {
      if (auto network = ParseIPNetwork(v.allowed_networks[i]); !network) {
        errs.push_back(Invalid(Index(Child(v_path, "allowedNetworks"), i),
                               BadValue::Text(v.allowed_networks[i]), network.error().message()));
      }
    }
    if (!v.dns_resolver.empty()) {
      const size_t colon = v.dns_resolver.rfind(':');
      const std::string host = v.dns_resolver.substr(0, colon);
      unsigned char buf[4];
      if (colon == std::string::npos || inet_pton(AF_INET, host.c_str(), buf) != 1 ||
          colon + 1 == v.dns_resolver.size() ||
          v.dns_resolver.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        errs.push_back(Invalid(Child(v_path, "dnsResolver"), BadValue::Text(v.dns_resolver),
                               "must be an IPv4 address and port such as 127.0.0.1:53"));
      }
    }
  }
  if (a.store) CheckAcmeStore(Child(path, "store"), *a.store, errs);
  if (a.rate_limits) {
    const std::string r_path = Child(path, "rateLimits");
    // Zero is accepted for both limits; only values below it are refused.
    if (a.rate_limits->orders_per_account_per_hour < 0) {
      errs.push_back(Invalid(Child(r_path, "ordersPerAccountPerHour"),
                             BadValue::Int(a.rate_limits->orders_per_account_per_hour),
                             "must not be negative"));
    }
    if (a.rate_limits->requests_per_address_per_minute < 0) {
      errs.push_back(Invalid(Child(r_path, "requestsPerAddressPerMinute"),
                             BadValue::Int(a.rate_limits->requests_per_address_per_minute),
                             "must not be negative"));
    }
  }
  // An absent crl section or an empty validity passes unchecked. Otherwise the text must parse and
  // reach two minutes: 119 seconds is refused, exactly two minutes is accepted.
  if (a.crl && !a.crl->validity.empty()) {
    const std::string validity_path = Child(Child(path, "crl"), "validity");
    if (auto validity = base::ParseDuration(a.crl->validity); !validity) {
      errs.push_back(
          Invalid(validity_path, BadValue::Text(a.crl->validity), validity.error().message()));
    } else if (*validity < std::chrono::minutes(2)) {
      errs.push_back(
          Invalid(validity_path, BadValue::Text(a.crl->validity), "must be at least 2m"));
    }
  }
}

}  // namespace

// Sections are visited in a fixed order, which is also the order of their errors. Results are
// appended, so entries already in errs are kept.
void CheckIngress(const std::string& root, const Config& config, const ValidationContext& ctx,
                  FieldErrors& errs) {
  if (config.controller) CheckController(Child(root, "controller"), *config.controller, ctx, errs);
  if (config.server) CheckServer(Child(root, "server"), *config.server, ctx, errs);
  if (config.identity_document) {
    CheckIdentityDocument(Child(root, "identityDocument"), *config.identity_document, ctx, errs);
  }
  if (config.acme) CheckAcme(Child(root, "acme"), *config.acme, ctx, errs);
  // An acme section alone is a way in too; the message names the specified sections.
  if (!config.controller && !config.server && !config.identity_document && !config.acme) {
    errs.push_back(
        Required(root, "must supply at least one of: controller, server, identityDocument"));
  }
}

}  // namespace morwick::config
