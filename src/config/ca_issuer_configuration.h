// The remote configuration document that the control plane returns
// (`CAIssuerConfiguration`), read as JSON and written back as JSON.
//
// Lists of policy IDs are std::optional: an absent list stays absent when it is
// translated into policy names, a present empty list allows nothing. Member names
// follow the document's keys in snake_case.
//
// Thread safety: plain values; no internal synchronisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace morwick::config::remote {

using PolicyIDs = std::optional<std::vector<std::string>>;

struct PKCS11Configuration {
  bool signing_enabled = false;                       // signingEnabled
  std::string partition_label;                        // partitionLabel
  std::string partition_serial_number;                // partitionSerialNumber
  std::string pin;                                    // never logged or written to a file
  std::vector<std::string> allowed_client_libraries;  // allowedClientLibraries
};

struct SubCaProvider {
  std::string id;
  std::string name;
  std::string validity_period;  // validityPeriod, ISO 8601 such as "P30D"
  std::string common_name;      // commonName
  std::string organization;
  std::string organizational_unit;  // organizationalUnit
  std::string locality;
  std::string state_or_province;  // stateOrProvince
  std::string country;
  std::string key_algorithm;  // keyAlgorithm, such as "EC_P256"
  std::optional<PKCS11Configuration> pkcs11;
  std::string orb_policy_folder_dn;  // orbPolicyFolderDN
};

struct JwtJwksAuthentication {
  std::vector<std::string> urls;
  PolicyIDs allowed_policy_ids;  // allowedPolicyIds
};

struct JwtOidcAuthentication {
  std::string base_url;  // baseUrl
  std::string audience;
  PolicyIDs allowed_policy_ids;  // allowedPolicyIds
};

struct JWTClient {
  std::string issuer;
  std::string jwks_uri;  // jwksUri
  std::vector<std::string> subjects;
  PolicyIDs allowed_policy_ids;  // allowedPolicyIds
};

struct JwtStandardClaimsAuthentication {
  std::string audience;
  std::vector<JWTClient> clients;
};

// Exactly one variant, chosen by the member "type" of the same JSON object, whose
// other members are the variant's own keys. Decoding an object whose "type" names no
// variant fails with kUnknownTypeError; with no variant set it encodes as null, which
// decodes back to no variant.
struct ClientAuthentication {
  static constexpr std::string_view kTypeKey = "type";
  static constexpr std::string_view kUnknownTypeError = "unknown client authentication type";

  std::optional<JwtOidcAuthentication> jwt_oidc;                       // "JWT_OIDC"
  std::optional<JwtJwksAuthentication> jwt_jwks;                       // "JWT_JWKS"
  std::optional<JwtStandardClaimsAuthentication> jwt_standard_claims;  // "JWT_STANDARD_CLAIMS"
};

struct CustomClaimsAliases {
  std::string configuration;
  std::string allow_all_policies;  // allowAllPolicies
  std::string allowed_policies;    // allowedPolicies
};

struct ClientAuthorization {
  std::optional<CustomClaimsAliases> custom_claims_aliases;  // customClaimsAliases
};

struct AwsCloudProvider {
  std::vector<std::string> account_ids;  // accountIds
  std::vector<std::string> regions;
  PolicyIDs allowed_policy_ids;  // allowedPolicyIds
  bool enabled = false;
};

struct GoogleCloudProvider {
  std::vector<std::string> project_identifiers;  // projectIdentifiers
  std::vector<std::string> regions;
  PolicyIDs allowed_policy_ids;  // allowedPolicyIds
  bool enabled = false;
};

struct AzureCloudProvider {
  std::vector<std::string> subscription_ids;  // subscriptionIds
  PolicyIDs allowed_policy_ids;               // allowedPolicyIds
  bool enabled = false;
};

struct CloudProviders {
  std::optional<AwsCloudProvider> aws;
  std::optional<GoogleCloudProvider> google;
  std::optional<AzureCloudProvider> azure;
};

struct AdvancedSettings {
  bool enable_issuance_audit_log = false;           // enableIssuanceAuditLog
  bool include_raw_cert_data_in_audit_log = false;  // includeRawCertDataInAuditLog
  bool require_fips_compliant_build = false;        // requireFIPSCompliantBuild
};

// The document. Policy objects have the schema of the configuration file's policies.
struct CAIssuerConfiguration {
  std::string api_version;  // apiVersion; the clients refuse a non-empty one
  std::string kind;         // the clients refuse a non-empty one
  std::string id;
  std::string name;
  SubCaProvider sub_ca_provider;                            // subCaProvider
  ClientAuthentication client_authentication;               // clientAuthentication
  std::optional<ClientAuthorization> client_authorization;  // clientAuthorization
  std::optional<std::vector<Policy>> policy_definitions;    // policyDefinitions
  PolicyIDs policy_ids;                                     // policyIds; decoded, not used
  PolicyIDs controller_allowed_policy_ids;                  // controllerAllowedPolicyIds
  PolicyIDs unix_socket_allowed_policy_ids;                 // unixSocketAllowedPolicyIds
  std::optional<std::vector<Policy>> policies;              // older form of policyDefinitions
  CloudProviders cloud_providers;                           // cloudProviders
  std::string min_tls_version;                              // minTlsVersion: "TLS12" or TLS 1.3
  AdvancedSettings advanced_settings;                       // advancedSettings
};

// The kind of the error of a document that holds no configuration: empty, only
// comments, "---" or null. The control plane's document always sets the signing
// settings, so such a document is refused before any merge or validation.
struct EmptyDocumentError {};
inline constexpr char kEmptyDocumentMessage[] = "the configuration document is empty";

// Largest document accepted by DecodeCAIssuerConfiguration.
inline constexpr size_t kMaxDocumentSize = 10 << 20;

// Decodes a JSON document: keys match exactly or, failing that, without regard to
// case; keys the schema lacks are ignored; null leaves a value unset. Fails on
// malformed JSON, on values of the wrong type, on "clientAuthentication" (see
// ClientAuthentication) and on null (EmptyDocumentError). A document it accepts
// encodes with EncodeCAIssuerConfiguration.
base::Result<CAIssuerConfiguration> DecodeCAIssuerConfiguration(std::string_view json);

// Decodes a YAML document strictly: as DecodeCAIssuerConfiguration, except that keys
// the schema lacks are errors ("unknown field %q" with the key's path). Fails on
// malformed YAML ("yaml: line %d, column %d: %s") and on a document without content
// (EmptyDocumentError).
base::Result<CAIssuerConfiguration> DecodeCAIssuerConfigurationYAMLStrict(std::string_view yaml);

// Encodes the document as compact JSON with its keys in schema order; absent optional
// members are left out. The client-authentication variant is written as its keys
// followed by "type", preferring OIDC over JWKS over standard claims.
base::Result<std::string> EncodeCAIssuerConfiguration(const CAIssuerConfiguration& document);

}  // namespace morwick::config::remote
