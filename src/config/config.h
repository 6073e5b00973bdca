// The configuration file model: every key of the file, held as loaded.
//
// Absence is kept apart from emptiness wherever it changes behaviour: optional
// records are std::optional (an absent record is not an empty one), lists of
// allowed policies are std::optional<std::vector> (an absent list allows every
// policy, a present empty list allows none), and optional booleans are
// std::optional<bool>. Member names follow the file's keys in snake_case.
//
// Thread safety: plain values; no internal synchronisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace morwick::config {

// A text that names a file path. Every File of a configuration is watched for
// changes (FilePathsIn). Its text form is the path.
struct File {
  std::string path;

  bool empty() const { return path.empty(); }
  const std::string& String() const { return path; }
  friend bool operator==(const File&, const File&) = default;
};

// A list of policy names; absent (std::nullopt) allows every policy.
using PolicyNames = std::optional<std::vector<std::string>>;

struct CertificateAndKeyFiles {
  File certificate_file;  // certificateFile
  File private_key_file;  // privateKeyFile
};

struct X509Subject {
  std::vector<std::string> organizations;
  std::vector<std::string> countries;
  std::vector<std::string> organizational_units;  // organizationalUnits
  std::vector<std::string> localities;
  std::vector<std::string> provinces;
  std::vector<std::string> street_addresses;  // streetAddresses
  std::vector<std::string> postal_codes;      // postalCodes
  std::string serial_number;                  // serialNumber
};

// `PrivateKeyAlgorithm`: "RSA", "ECDSA" or "ED25519".
using PrivateKeyAlgorithm = std::string;

struct X509PrivateKey {
  PrivateKeyAlgorithm algorithm;
  int64_t size = 0;  // bits for RSA, curve size for ECDSA
};

struct BootstrapSelfSignedCSR {
  X509Subject subject;
  X509PrivateKey private_key;  // privateKey
  std::string common_name;     // commonName
  std::string duration;        // a Go duration text such as "2160h"
};

struct BootstrapSelfSigned {
  std::string trust_root_directory;  // trustRootDirectory
  std::optional<BootstrapSelfSignedCSR> csr;
};

struct BootstrapTalvexCSR {
  std::string instance_naming;  // instanceNaming
};

struct BootstrapPKCS11 {
  std::string client_library_path;  // clientLibraryPath
  // signingSessions: PKCS#11 sessions that sign in parallel; 0 lets the service choose
  // (twice the processors, at most what the token allows).
  int64_t signing_sessions = 0;
};

// Members shared by the kova and orb bootstraps (written inline in both).
struct BootstrapTalvex {
  std::optional<BootstrapTalvexCSR> csr;
  std::optional<BootstrapPKCS11> pkcs11;
};

struct BootstrapKovaAuth {
  File private_key_file;  // privateKeyFile
  base::Uuid client_id;   // clientID; the nil UUID means absent
};

struct BootstrapKova : BootstrapTalvex {
  std::string url;
  std::optional<BootstrapKovaAuth> auth;
};

struct BootstrapConnectionReference {
  std::string name;
  std::string namespace_;  // namespace
};

// One step of an access-token secret-source list.
struct SecretSourceFile {
  std::string path;
  std::vector<std::string> fields;
};
struct SecretSourceEnvironmentVariable {
  std::vector<std::string> names;
};
struct SecretSourceOrbOAuth {
  std::string auth_input_type;           // authInputType: "UsernamePassword" or "JWT"
  std::optional<std::string> client_id;  // clientId
  std::optional<std::string> url;
};
struct SecretSourceHashicorpVaultOAuth {
  std::string auth_input_type;  // authInputType
  std::string client_id;        // clientId
  std::string auth_path;        // authPath
  std::string role;
  std::string url;
};
struct SecretSourceHashicorpVaultSecret {
  std::string secret_path;  // secretPath
  std::vector<std::string> fields;
  std::string url;
};
struct SecretSourceHashicorpVaultLDAP {
  std::string ldap_path;  // ldapPath
  std::string url;
};
struct SecretSourceNebOAuth {
  std::string tenant_id;  // tenantID
};
struct SecretSourceStep {
  std::optional<SecretSourceFile> file;
  std::optional<SecretSourceEnvironmentVariable> environment_variable;  // environmentVariable
  std::optional<SecretSourceOrbOAuth> orb_oauth;                        // orbOAuth
  std::optional<SecretSourceHashicorpVaultOAuth> hashicorp_vault_oauth;
  std::optional<SecretSourceHashicorpVaultSecret> hashicorp_vault_secret;
  std::optional<SecretSourceHashicorpVaultLDAP> hashicorp_vault_ldap;
  std::optional<SecretSourceNebOAuth> neb_oauth;  // nebOAuth
};

struct BootstrapConnectionInline {
  std::string url;
  std::vector<SecretSourceStep> access_token;  // accessToken
};

struct BootstrapConnection {
  std::optional<BootstrapConnectionReference> reference;
  std::optional<BootstrapConnectionInline> inline_;  // inline
};

struct BootstrapORB : BootstrapTalvex {
  std::string configuration_dn;  // configurationDN
  std::string sub_ca_policy_dn;  // subCAPolicyDN
  BootstrapConnection connection;
};

struct Bootstrap {
  std::optional<CertificateAndKeyFiles> file;
  std::optional<BootstrapSelfSigned> self_signed;  // selfSigned
  std::optional<BootstrapKova> kova;
  std::optional<BootstrapORB> orb;

  // "file", "selfSigned", "kova" or "orb": the first member present in that
  // order; "unknown" when none is.
  std::string_view Type() const;
  // "dev" for file and selfSigned, "talvex" for kova and orb, else "unknown".
  std::string_view Mode() const;
};

struct Signer {
  std::optional<bool> in_memory;  // inMemory
  std::optional<CertificateAndKeyFiles> file;
};

struct ControllerCertManager {
  std::string group_name;                        // groupName
  File ca_file;                                  // caFile
  std::optional<bool> ca_root_chain_population;  // caRootChainPopulation
  std::optional<bool> check_approval;            // checkApproval
};

struct ControllerKubernetesCSR {
  std::string signer_name;  // signerName
};

struct Controller {
  std::string leader_election_namespace;                  // leaderElectionNamespace
  std::chrono::nanoseconds max_csr_duration{0};           // maxCSRDuration, integer nanoseconds
  File kubeconfig_file;                                   // kubeconfigFile; empty: in-cluster
  std::optional<ControllerCertManager> cert_manager;      // cert-manager
  std::optional<ControllerKubernetesCSR> kubernetes_csr;  // kubernetes-csr
  PolicyNames allowed_policies;                           // allowedPolicies
};

struct JWTStaticAuthenticator {
  File public_key_file;  // publicKeyFile
};
struct JWTJWKSAuthenticator {
  std::vector<std::string> urls;
};
struct JWTOIDCAuthenticator {
  std::string base_url;  // baseUrl
  std::string audience;
};

struct JWTCustomClaims {
  PolicyNames allowed_policies;                   // allowedPolicies
  std::optional<JWTStaticAuthenticator> static_;  // static
  std::optional<JWTJWKSAuthenticator> jwks;
  std::optional<JWTOIDCAuthenticator> oidc;
};

struct JWTClient {
  std::string issuer;
  std::string jwks_uri;  // jwksURI
  std::vector<std::string> subjects;
  std::string audience;
  PolicyNames allowed_policies;  // allowedPolicies
};

struct JWTStandardClaims {
  std::vector<JWTClient> clients;
};

struct UnixSocket {
  PolicyNames allowed_policies;  // allowedPolicies
};

struct Authentication {
  std::optional<JWTCustomClaims> jwt;
  std::optional<JWTStandardClaims> jwt_standard_claims;  // jwtStandardClaims
  std::optional<UnixSocket> unix_socket;                 // unixSocket
};

// Names of the JWT claims read in place of the custom claims; empty means the
// claim's own name.
struct CustomClaimsAliases {
  std::string configuration;       // talvex-morwick.configuration
  std::string allow_all_policies;  // talvex-morwick.allowAllPolicies
  std::string allowed_policies;    // talvex-morwick.allowedPolicies
};

struct Authorization {
  std::string configuration;
  std::string configuration_id;                              // configurationID
  std::optional<CustomClaimsAliases> custom_claims_aliases;  // customClaimsAliases
};

struct TLSServerSettings {
  std::vector<std::string> dns_names;       // dnsNames
  std::string ip_address;                   // ipAddress
  std::optional<uint16_t> min_tls_version;  // minTlsVersion: 771 TLS 1.2, 772 TLS 1.3
};

struct ServerConfig {
  uint16_t port = 0;
  std::optional<TLSServerSettings> tls;
};

struct UDSSettings {
  std::string socket_path;  // socketPath
};

struct ServerConfigWithUDS : ServerConfig {
  std::optional<UDSSettings> uds;
};

struct Server {
  std::optional<Authentication> authentication;
  std::optional<Authorization> authorization;
  std::optional<ServerConfigWithUDS> grpc;
  std::optional<ServerConfigWithUDS> rest;
};

struct AwsCloudProvider {
  std::vector<std::string> account_ids;  // accountIds
  std::vector<std::string> regions;
  PolicyNames allowed_policies;  // allowedPolicies
  bool enabled = false;
};

struct GoogleCloudProvider {
  std::vector<std::string> project_identifiers;  // projectIdentifiers
  std::vector<std::string> regions;
  PolicyNames allowed_policies;  // allowedPolicies
  bool enabled = false;
};

struct AzureCloudProvider {
  std::vector<std::string> subscription_ids;  // subscriptionIds
  PolicyNames allowed_policies;               // allowedPolicies
  bool enabled = false;
};

struct CloudProviders {
  std::optional<AwsCloudProvider> aws;
  std::optional<GoogleCloudProvider> google;
  std::optional<AzureCloudProvider> azure;
};

// Where the instance-identity authenticators find the clouds' keys. Every member is
// optional; an empty one keeps the published source.
struct CloudKeySources {
  std::string azure_jwks_url;   // azureJwksUrl: the Azure JWK Set (https)
  std::string google_jwks_url;  // googleJwksUrl: the Google JWK Set (https)
  // awsCertificatesFile: a JSON object from region name to PEM certificates that
  // extends the built-in AWS regional table.
  File aws_certificates_file;
};

struct IdentityDocument {
  std::optional<CloudProviders> cloud_providers;  // cloudProviders
  std::optional<ServerConfig> server;
  std::optional<CloudKeySources> key_sources;  // keySources
};

// One subject or alternative-name rule of a policy. `type` is a
// `PolicyProperty`: "LOCKED", "IGNORED", "REQUIRED", "OPTIONAL" or "FORBIDDEN".
struct Property {
  std::string type;
  std::vector<std::string> allowed_values;  // allowedValues
  std::vector<std::string> default_values;  // defaultValues
  int64_t min_occurrences = 0;              // minOccurrences
  int64_t max_occurrences = 0;              // maxOccurrences
};

// The subject attributes a policy rules on, one `T` each: a `Property` as configured
// here, the compiled rule in the policy enforcer, so that both name them alike.
template <class T>
struct SubjectAttributesOf {
  std::optional<T> common_name;  // commonName
  std::optional<T> organization;
  std::optional<T> organizational_unit;  // organizationalUnit
  std::optional<T> locality;
  std::optional<T> state_or_province;  // stateOrProvince
  std::optional<T> country;
};
using SubjectAttributes = SubjectAttributesOf<Property>;

// The alternative names a policy rules on, one `T` each, like SubjectAttributesOf.
template <class T>
struct SansOf {
  std::optional<T> dns_names;                     // dnsNames
  std::optional<T> ip_addresses;                  // ipAddresses
  std::optional<T> rfc822_names;                  // rfc822Names
  std::optional<T> uniform_resource_identifiers;  // uniformResourceIdentifiers
};
using Sans = SansOf<Property>;

// Key-algorithm names (`KeyAlgorithmAndSize`) such as "RSA_2048" or "EC_P256".
struct KeyAlgorithm {
  std::vector<std::string> allowed_values;  // allowedValues
  std::string default_value;                // defaultValue
};

// One issuance policy as configured. Key usages are `KeyUsage` names, extended key
// usages `ExtendedKeyUsage` names. The enforcer compiles it into its own record
// (policy::PolicyDefinition): see there why the two stay apart.
struct Policy {
  std::string id;
  std::string name;
  std::string validity_period;  // validityPeriod, an ISO 8601 duration such as "P10D"
  std::optional<SubjectAttributes> subject;
  std::optional<Sans> sans;
  std::vector<std::string> key_usages;           // keyUsages
  std::vector<std::string> extended_key_usages;  // extendedKeyUsages
  std::optional<KeyAlgorithm> key_algorithm;     // keyAlgorithm
};

// The ACME server (RFC 8555), an addition beside the REST and gRPC APIs. Absent,
// nothing of it runs.

// An external account (RFC 8555 section 7.3.4): ACME accounts bound to it with its
// key ID and HMAC key may use its policies.
struct AcmeExternalAccount {
  std::string key_id;            // keyID
  File hmac_key_file;            // hmacKeyFile: the HMAC key, base64url, one line
  PolicyNames allowed_policies;  // allowedPolicies
};

// How the server validates challenges.
struct AcmeValidation {
  std::string timeout;   // a Go duration text: the limit of one attempt
  int64_t attempts = 0;  // attempts before a challenge is invalid
  // Networks (CIDR) that validation may reach. Loopback, link-local and the cloud
  // metadata addresses are reached only through a listed network inside them.
  std::vector<std::string> allowed_networks;  // allowedNetworks
  uint16_t http01_port = 0;                   // http01Port
  uint16_t tls_alpn01_port = 0;               // tlsAlpn01Port
  std::string dns_resolver;                   // dnsResolver: "a.b.c.d:port" of a DNS server
};

// Where accounts, orders, authorizations, challenges and nonces are kept: an SQLite
// file of this process, or a PostgreSQL database that several replicas share (chosen
// by setting one of the two postgres keys).
struct AcmeStore {
  std::string sqlite_path;  // sqlitePath: an SQLite database file (WAL)
  // postgresConnection: a libpq connection string ("host=db dbname=morwick user=...")
  // without a password (`validate` prints the configuration); a password goes in
  // postgresConnectionFile's string or in a libpq passfile.
  std::string postgres_connection;
  File postgres_connection_file;  // postgresConnectionFile: a file holding the string
};

// The certificate revocation list of the ACME server, signed by the intermediate's
// key. Off by default: the certificates are short-lived.
struct AcmeCRL {
  // Whether issued certificates name the CRL (<externalURL>/acme/crl) in their CRL
  // distribution points, and the server serves it there.
  std::optional<bool> enabled;
  // A Go duration text: how long a CRL is current (its nextUpdate after thisUpdate);
  // the server signs a new one after half of it, and at once after a revocation.
  std::string validity;
};

struct AcmeRateLimits {
  int64_t orders_per_account_per_hour = 0;      // ordersPerAccountPerHour
  int64_t requests_per_address_per_minute = 0;  // requestsPerAddressPerMinute
};

struct Acme {
  uint16_t port = 0;
  std::optional<TLSServerSettings> tls;
  // The base URL that clients reach the server at ("https://ca.example:8443");
  // empty: https://<first tls name>:<port>.
  std::string external_url;  // externalURL
  // Whether new accounts must be bound to an external account.
  std::optional<bool> external_account_required;       // externalAccountRequired
  std::vector<AcmeExternalAccount> external_accounts;  // externalAccounts
  // The policies of accounts without a binding (externalAccountRequired false).
  PolicyNames allowed_policies;  // allowedPolicies
  std::optional<AcmeValidation> validation;
  std::optional<AcmeStore> store;
  std::optional<AcmeRateLimits> rate_limits;  // rateLimits
  std::optional<AcmeCRL> crl;
};

// The whole configuration file.
struct Config {
  std::string kind;         // must be empty
  std::string api_version;  // apiVersion; must be empty
  Bootstrap bootstrap;
  std::optional<Signer> signer;
  std::optional<Controller> controller;
  std::optional<Server> server;
  std::vector<Policy> policies;
  std::optional<IdentityDocument> identity_document;  // identityDocument
  std::optional<Acme> acme;
};

}  // namespace morwick::config
