/*
 * Applies a downloaded document to the local configuration. ValidateAndMerge first asks
 * ForbiddenFieldsIn whether the file sets anything the document owns and, if so, returns before
 * the first write. It then builds one PolicyNameTable, which it and its helpers use to turn policy
 * IDs into names. The server, controller, identity document and ACME sections are changed just
 * when the local file has them, whereas the signer and the policies are overwritten in every case.
 */
#include "config/merge.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"

namespace morwick::config {
namespace {

// The TLS protocol version numbers 0x0303 and 0x0304 in decimal.
constexpr uint16_t kTLS12 = 771;
constexpr uint16_t kTLS13 = 772;

bool HasMinTLSVersion(const std::optional<TLSServerSettings>& tls) {
  return tls && tls->min_tls_version.has_value();
}

// The separator is added once the output has text, which suits the non-empty keys passed in here.
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Policy IDs to policy names through the document's "policyDefinitions".
class PolicyNameTable {
 public:
  // Without definitions the table stays empty, so every ID translates to the empty name. If two
  // policies share an ID, the later one's name wins.
  explicit PolicyNameTable(const remote::CAIssuerConfiguration& document) {
    if (!document.policy_definitions) return;
    for (const Policy& policy : *document.policy_definitions) names_[policy.id] = policy.name;
  }

  // Absent stays absent; an unknown ID becomes the empty name.
  PolicyNames Translate(const remote::PolicyIDs& ids) const {
    if (!ids) return std::nullopt;
    // The result keeps the length and order of the IDs: with just a mapped to web, the IDs a, b
    // give "web" and "". An empty list stays a present, empty list, distinct from an absent one.
    std::vector<std::string> names;
    names.reserve(ids->size());
    for (const std::string& id : *ids) {
      auto it = names_.find(id);
      names.push_back(it == names_.end() ? std::string() : it->second);
    }
    return names;
  }

 private:
  std::map<std::string, std::string> names_;
};

void MergeAuthentication(Server& server, const remote::CAIssuerConfiguration& document,
                         const PolicyNameTable& table) {
  // Starts from an empty record, so the section exists even when the document configures no client
  // authentication.
  server.authentication = Authentication{};
  Authentication& authentication = *server.authentication;
  const remote::ClientAuthentication& remote = document.client_authentication;
  // At most one JWT method is taken over, in the order JWKS, OIDC, standard claims; if the
  // document holds several, the later ones are ignored.
  if (remote.jwt_jwks) {
    JWTCustomClaims jwt;
    jwt.allowed_policies = table.Translate(remote.jwt_jwks->allowed_policy_ids);
    jwt.jwks = JWTJWKSAuthenticator{remote.jwt_jwks->urls};
    authentication.jwt = std::move(jwt);
  } else if (remote.jwt_oidc) {
    JWTCustomClaims jwt;
    jwt.allowed_policies = table.Translate(remote.jwt_oidc->allowed_policy_ids);
    jwt.oidc = JWTOIDCAuthenticator{remote.jwt_oidc->base_url, remote.jwt_oidc->audience};
    authentication.jwt = std::move(jwt);
  } else if (remote.jwt_standard_claims) {
    JWTStandardClaims standard;
    for (const remote::JWTClient& client : remote.jwt_standard_claims->clients) {
      // The document has one audience for all clients, while the local form stores it per client,
      // so it is copied into each.
      standard.clients.push_back(JWTClient{client.issuer, client.jwks_uri, client.subjects,
                                           remote.jwt_standard_claims->audience,
                                           table.Translate(client.allowed_policy_ids)});
    }
    authentication.jwt_standard_claims = std::move(standard);
  }
  // Independent of the JWT choice above, so socket access can be set next to any of the methods or
  // alone.
  if (document.unix_socket_allowed_policy_ids) {
    authentication.unix_socket =
        UnixSocket{table.Translate(document.unix_socket_allowed_policy_ids)};
  }
  // Authorization goes with the custom-claims forms, JWKS and OIDC. Standard claims leave
  // authentication.jwt absent, and then server.authorization is not written.
  if (authentication.jwt) {
    Authorization authorization;
    authorization.configuration = document.name;
    authorization.configuration_id = document.id;
    if (document.client_authorization && document.client_authorization->custom_claims_aliases) {
      const remote::CustomClaimsAliases& aliases =
          *document.client_authorization->custom_claims_aliases;
      authorization.custom_claims_aliases = CustomClaimsAliases{
          aliases.configuration, aliases.allow_all_policies, aliases.allowed_policies};
    }
    server.authorization = std::move(authorization);
  }
}

// A listener without a TLS section does not get one.
void SetMinTLSVersion(std::optional<TLSServerSettings>& tls, uint16_t version) {
  if (tls) tls->min_tls_version = version;
}

void MergeCloudProviders(IdentityDocument& identity, const remote::CloudProviders& remote,
                         const PolicyNameTable& table) {
  // With no provider in the document the field is left absent instead of becoming an empty record.
  if (!remote.aws && !remote.google && !remote.azure) return;
  CloudProviders providers;
  if (remote.aws) {
    providers.aws =
        AwsCloudProvider{remote.aws->account_ids, remote.aws->regions,
                         table.Translate(remote.aws->allowed_policy_ids), remote.aws->enabled};
  }
  if (remote.google) {
    providers.google = GoogleCloudProvider{
        remote.google->project_identifiers, remote.google->regions,
        table.Translate(remote.google->allowed_policy_ids), remote.google->enabled};
  }
  if (remote.azure) {
    providers.azure = AzureCloudProvider{remote.azure->subscription_ids,
                                         table.Translate(remote.azure->allowed_policy_ids),
                                         remote.azure->enabled};
  }
  identity.cloud_providers = std::move(providers);
}

}  // namespace

base::Status ValidateAndMerge(Config& config, const remote::CAIssuerConfiguration& document) {
  // This must stay ahead of all writes: a refusal leaves the configuration untouched, and the
  // merge itself sets fields that the check would report.
  if (const std::vector<std::string> forbidden = ForbiddenFieldsIn(config); !forbidden.empty()) {
    return base::Fail(
        "please remove the following fields from your local configuration file: [%s]. Why? "
        "Because the configuration file contains 'bootstrap.%s', so those settings will be "
        "downloaded from the bootstrap server",
        Join(forbidden, ", "), config.bootstrap.Type());
  }

  const PolicyNameTable table(document);
  config.signer = Signer{.in_memory = true, .file = std::nullopt};
  if (config.bootstrap.orb) {
    config.bootstrap.orb->sub_ca_policy_dn = document.sub_ca_provider.orb_policy_folder_dn;
  }
  if (config.server) MergeAuthentication(*config.server, document, table);
  if (config.controller) {
    config.controller->allowed_policies = table.Translate(document.controller_allowed_policy_ids);
  }

  // Just the exact text "TLS12" selects 771; any other value gives the stricter 772.
  const uint16_t min_tls_version = document.min_tls_version == "TLS12" ? kTLS12 : kTLS13;
  if (config.identity_document && config.identity_document->server) {
    SetMinTLSVersion(config.identity_document->server->tls, min_tls_version);
  }
  if (config.server) {
    // A listener on a Unix socket speaks no TLS.
    for (std::optional<ServerConfigWithUDS>* listener :
         {&config.server->rest, &config.server->grpc}) {
      // The loop runs over pointers to the optionals, so the version is written into the
      // configuration itself and not into copies.
      if (*listener && !(*listener)->uds) SetMinTLSVersion((*listener)->tls, min_tls_version);
    }
  }

  if (config.acme) SetMinTLSVersion(config.acme->tls, min_tls_version);

  if (config.identity_document) {
    MergeCloudProviders(*config.identity_document, document.cloud_providers, table);
  }

  // Definitions take precedence over the plain policies list even when they are present but empty;
  // in that case the result is no policies. With neither field the list is cleared too.
  if (document.policy_definitions) {
    config.policies = *document.policy_definitions;
  } else {
    config.policies = document.policies.value_or(std::vector<Policy>{});
  }
  return base::Ok();
}

// Optional settings count by presence, not by value: an allowed_policies list that is present but
// empty is reported. The policies list is not tested that way and counts once it has an entry.
std::vector<std::string> ForbiddenFieldsIn(const Config& config) {
  std::vector<std::string> found;
  if (config.signer) found.push_back("signer");
  if (config.server) {
    if (config.server->authentication) found.push_back("server.authentication");
    if (config.server->authorization) found.push_back("server.authorization");
    if (config.server->rest && HasMinTLSVersion(config.server->rest->tls)) {
      found.push_back("server.rest.tls.minTlsVersion");
    }
    if (config.server->grpc && HasMinTLSVersion(config.server->grpc->tls)) {
      found.push_back("server.grpc.tls.minTlsVersion");
    }
  }
  if (config.identity_document) {
    if (config.identity_document->cloud_providers) {
      found.push_back("identityDocument.cloudProviders");
    }
    if (config.identity_document->server &&
        HasMinTLSVersion(config.identity_document->server->tls)) {
      found.push_back("identityDocument.server.tls.minTlsVersion");
    }
  }
  if (config.acme && HasMinTLSVersion(config.acme->tls)) found.push_back("acme.tls.minTlsVersion");
  if (config.controller && config.controller->allowed_policies) {
    found.push_back("controller.allowedPolicies");
  }
  if (!config.policies.empty()) found.push_back("policies");
  // The checks run section by section, so sorting is what gives the message a fixed alphabetical
  // order, with "acme.tls.minTlsVersion" ahead of "signer".
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace morwick::config
