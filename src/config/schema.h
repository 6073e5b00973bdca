// The key names of every configuration record, written once and shared by the
// decoder, the YAML writer and FilePathsIn.
//
// `Fields(record, visitor)` calls `visitor(key, member, omit)` for each key of
// the record in file order; `record` may be const or not. Records whose members
// are written inline in another record (BootstrapTalvex, ServerConfig) are
// visited through their base class.
#pragma once

#include <concepts>
#include <type_traits>

#include "config/ca_issuer_configuration.h"
#include "config/config.h"

namespace morwick::config::schema {

// Whether the writer leaves the key out while the value is empty, false, zero or absent.
enum class Omit { kNever, kWhenEmpty };
// A key passed with kKeep is written even while its value is empty; kOmitEmpty drops it then.
// Being `inline`, each constant is one object in the whole program, so the templates below stay
// identical in every source file even when a visitor takes the argument by reference.
inline constexpr Omit kKeep = Omit::kNever;
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

// Strips const from S, so `Signer&` and `const Signer&` reach the same overload. The match is
// exact: BootstrapKova does not satisfy Is<BootstrapTalvex> although it derives from it, so a
// derived record needs its own overload and cannot lose its extra keys by falling back to the one
// for its base.
template <class S, class T>
concept Is = std::same_as<std::remove_const_t<S>, T>;

// `s` viewed as its base class B, keeping its constness.
template <class B, class S>
auto& AsBase(S& s) {
  // For a const record S is deduced as a const type, and a cast to plain `B&` would not compile.
  // The branch not taken is discarded at instantiation, so `auto&` deduces its type from the
  // single remaining return.
  if constexpr (std::is_const_v<S>) {
    return static_cast<const B&>(s);
  } else {
    return static_cast<B&>(s);
  }
}

template <Is<CertificateAndKeyFiles> S, class V>
void Fields(S& s, V&& v) {
  // The visitor is called once per key, so `v` is used as an lvalue and never forwarded; a
  // moved-from visitor would be wrong for the next key. This holds for the other overloads too.
  v("certificateFile", s.certificate_file, kKeep);
  v("privateKeyFile", s.private_key_file, kKeep);
}

template <Is<X509Subject> S, class V>
void Fields(S& s, V&& v) {
  // This record spells its keys in the plural, while SubjectAttributes and remote::SubCaProvider
  // use singular ones such as `organization`. The strings are the file format, so they can't be
  // copied from one record to another.
  v("organizations", s.organizations, kOmitEmpty);
  v("countries", s.countries, kOmitEmpty);
  v("organizationalUnits", s.organizational_units, kOmitEmpty);
  v("localities", s.localities, kOmitEmpty);
  v("provinces", s.provinces, kOmitEmpty);
  v("streetAddresses", s.street_addresses, kOmitEmpty);
  v("postalCodes", s.postal_codes, kOmitEmpty);
  v("serialNumber", s.serial_number, kOmitEmpty);
}

template <Is<X509PrivateKey> S, class V>
void Fields(S& s, V&& v) {
  v("algorithm", s.algorithm, kOmitEmpty);
  // A size of 0 is left out by the writer. CheckSelfSigned reports the same value as a missing
  // size.
  v("size", s.size, kOmitEmpty);
}

template <Is<BootstrapSelfSignedCSR> S, class V>
void Fields(S& s, V&& v) {
  // The four keys are kept even when empty, so a partly filled request is written with its gaps
  // showing.
  v("subject", s.subject, kKeep);
  v("privateKey", s.private_key, kKeep);
  v("commonName", s.common_name, kKeep);
  v("duration", s.duration, kKeep);
}

template <Is<BootstrapSelfSigned> S, class V>
void Fields(S& s, V&& v) {
  v("trustRootDirectory", s.trust_root_directory, kKeep);
  v("csr", s.csr, kKeep);
}

template <Is<BootstrapTalvexCSR> S, class V>
void Fields(S& s, V&& v) {
  v("instanceNaming", s.instance_naming, kKeep);
}

template <Is<BootstrapPKCS11> S, class V>
void Fields(S& s, V&& v) {
  v("clientLibraryPath", s.client_library_path, kKeep);
  // Zero sessions passes validation, where it means that the service chooses the number, and the
  // writer then drops the key.
  v("signingSessions", s.signing_sessions, kOmitEmpty);
}

template <Is<BootstrapTalvex> S, class V>
void Fields(S& s, V&& v) {
  v("csr", s.csr, kKeep);
  v("pkcs11", s.pkcs11, kKeep);
}

template <Is<BootstrapKovaAuth> S, class V>
void Fields(S& s, V&& v) {
  v("privateKeyFile", s.private_key_file, kKeep);
  v("clientID", s.client_id, kKeep);
}

// This overload must stay below the one for BootstrapTalvex. The nested call finds overloads
// declared earlier; argument-dependent lookup on the record searches morwick::config, where the
// record lives, and not this namespace.
template <Is<BootstrapKova> S, class V>
void Fields(S& s, V&& v) {
  // Visits the inherited keys first, giving the order csr, pkcs11, url, auth. Without AsBase the
  // call would match this same overload again and recurse without end. Passing `v` as an lvalue
  // lets one visitor, with its state, see both parts.
  Fields(AsBase<BootstrapTalvex>(s), v);
  v("url", s.url, kKeep);
  v("auth", s.auth, kKeep);
}

template <Is<BootstrapConnectionReference> S, class V>
void Fields(S& s, V&& v) {
  v("name", s.name, kKeep);
  // The member carries an underscore because `namespace` is a C++ keyword; the key in the file has
  // none. The same holds for `inline_` and `static_` further down.
  v("namespace", s.namespace_, kKeep);
}

template <Is<SecretSourceFile> S, class V>
void Fields(S& s, V&& v) {
  v("path", s.path, kKeep);
  v("fields", s.fields, kKeep);
}

template <Is<SecretSourceEnvironmentVariable> S, class V>
void Fields(S& s, V&& v) {
  v("names", s.names, kKeep);
}

template <Is<SecretSourceOrbOAuth> S, class V>
void Fields(S& s, V&& v) {
  // The type is written even when empty, but the client ID and URL are optional here. The Vault
  // OAuth record below keeps its corresponding keys.
  v("authInputType", s.auth_input_type, kKeep);
  v("clientId", s.client_id, kOmitEmpty);
  v("url", s.url, kOmitEmpty);
}

template <Is<SecretSourceHashicorpVaultOAuth> S, class V>
void Fields(S& s, V&& v) {
  v("authInputType", s.auth_input_type, kKeep);
  v("clientId", s.client_id, kKeep);
  v("authPath", s.auth_path, kKeep);
  v("role", s.role, kKeep);
  v("url", s.url, kKeep);
}

template <Is<SecretSourceHashicorpVaultSecret> S, class V>
void Fields(S& s, V&& v) {
  v("secretPath", s.secret_path, kKeep);
  v("fields", s.fields, kKeep);
  v("url", s.url, kKeep);
}

template <Is<SecretSourceHashicorpVaultLDAP> S, class V>
void Fields(S& s, V&& v) {
  v("ldapPath", s.ldap_path, kKeep);
  v("url", s.url, kKeep);
}

template <Is<SecretSourceNebOAuth> S, class V>
void Fields(S& s, V&& v) {
  // Note the capital `ID`, as in `clientID` of the Kova section; the OAuth records above write
  // `clientId`. Changing the case changes the key that files must use.
  v("tenantID", s.tenant_id, kKeep);
}

template <Is<SecretSourceStep> S, class V>
void Fields(S& s, V&& v) {
  // A step is a choice between sources. With unset ones omitted, a step holding just a file is
  // written with the single key `file`. CheckAccessToken accepts `file` or `environmentVariable`
  // as the first step and `orbOAuth` as the second.
  v("file", s.file, kOmitEmpty);
  v("environmentVariable", s.environment_variable, kOmitEmpty);
  v("orbOAuth", s.orb_oauth, kOmitEmpty);
  v("hashicorpVaultOAuth", s.hashicorp_vault_oauth, kOmitEmpty);
  v("hashicorpVaultSecret", s.hashicorp_vault_secret, kOmitEmpty);
  v("hashicorpVaultLDAP", s.hashicorp_vault_ldap, kOmitEmpty);
  v("nebOAuth", s.neb_oauth, kOmitEmpty);
}

template <Is<BootstrapConnectionInline> S, class V>
void Fields(S& s, V&& v) {
  v("url", s.url, kKeep);
  v("accessToken", s.access_token, kKeep);
}

template <Is<BootstrapConnection> S, class V>
void Fields(S& s, V&& v) {
  // Validation wants exactly one of these two, yet both are visited with kKeep, so the unset one
  // still gets its key in the output.
  v("reference", s.reference, kKeep);
  v("inline", s.inline_, kKeep);
}

template <Is<BootstrapORB> S, class V>
void Fields(S& s, V&& v) {
  // As in BootstrapKova, the base call puts csr and pkcs11 ahead of the record's own keys and
  // needs the BootstrapTalvex overload to be declared above.
  Fields(AsBase<BootstrapTalvex>(s), v);
  v("configurationDN", s.configuration_dn, kKeep);
  v("subCAPolicyDN", s.sub_ca_policy_dn, kKeep);
  v("connection", s.connection, kKeep);
}

template <Is<Bootstrap> S, class V>
void Fields(S& s, V&& v) {
  // ValidateBootstrap accepts exactly one of these four. The unset ones are omitted, so a valid
  // section is written with a single key.
  v("file", s.file, kOmitEmpty);
  v("selfSigned", s.self_signed, kOmitEmpty);
  v("kova", s.kova, kOmitEmpty);
  v("orb", s.orb, kOmitEmpty);
}

template <Is<Signer> S, class V>
void Fields(S& s, V&& v) {
  // A false value is left out. CheckSigner counts false as not set, so dropping it does not alter
  // the outcome of that check.
  v("inMemory", s.in_memory, kOmitEmpty);
  v("file", s.file, kOmitEmpty);
}

template <Is<ControllerCertManager> S, class V>
void Fields(S& s, V&& v) {
  v("groupName", s.group_name, kKeep);
  v("caFile", s.ca_file, kKeep);
  v("caRootChainPopulation", s.ca_root_chain_population, kKeep);
  v("checkApproval", s.check_approval, kKeep);
}

template <Is<ControllerKubernetesCSR> S, class V>
void Fields(S& s, V&& v) {
  v("signerName", s.signer_name, kKeep);
}

template <Is<Controller> S, class V>
void Fields(S& s, V&& v) {
  v("leaderElectionNamespace", s.leader_election_namespace, kKeep);
  v("maxCSRDuration", s.max_csr_duration, kKeep);
  v("kubeconfigFile", s.kubeconfig_file, kOmitEmpty);
  // This key and the next are hyphenated, unlike the camel-case keys around them, and so can't be
  // derived from the member names by a general rule.
  v("cert-manager", s.cert_manager, kOmitEmpty);
  v("kubernetes-csr", s.kubernetes_csr, kOmitEmpty);
  v("allowedPolicies", s.allowed_policies, kKeep);
}

template <Is<JWTStaticAuthenticator> S, class V>
void Fields(S& s, V&& v) {
  v("publicKeyFile", s.public_key_file, kKeep);
}

template <Is<JWTJWKSAuthenticator> S, class V>
void Fields(S& s, V&& v) {
  v("urls", s.urls, kKeep);
}

template <Is<JWTOIDCAuthenticator> S, class V>
void Fields(S& s, V&& v) {
  v("baseUrl", s.base_url, kKeep);
  v("audience", s.audience, kKeep);
}

template <Is<JWTCustomClaims> S, class V>
void Fields(S& s, V&& v) {
  // The three verification sources are kept in the output even when unset, in contrast to the
  // source choices in Bootstrap and SecretSourceStep.
  v("allowedPolicies", s.allowed_policies, kKeep);
  v("static", s.static_, kKeep);
  v("jwks", s.jwks, kKeep);
  v("oidc", s.oidc, kKeep);
}

template <Is<JWTClient> S, class V>
void Fields(S& s, V&& v) {
  v("issuer", s.issuer, kKeep);
  // Spelled `jwksURI` here but `jwksUri` in the remote JWTClient. The two records also differ in
  // how they name policies: `allowedPolicies` here, `allowedPolicyIds` there.
  v("jwksURI", s.jwks_uri, kKeep);
  v("subjects", s.subjects, kKeep);
  v("audience", s.audience, kKeep);
  v("allowedPolicies", s.allowed_policies, kKeep);
}

template <Is<JWTStandardClaims> S, class V>
void Fields(S& s, V&& v) {
  v("clients", s.clients, kKeep);
}

template <Is<UnixSocket> S, class V>
void Fields(S& s, V&& v) {
  v("allowedPolicies", s.allowed_policies, kKeep);
}

template <Is<Authentication> S, class V>
void Fields(S& s, V&& v) {
  v("jwt", s.jwt, kKeep);
  v("jwtStandardClaims", s.jwt_standard_claims, kKeep);
  v("unixSocket", s.unix_socket, kKeep);
}

template <Is<CustomClaimsAliases> S, class V>
void Fields(S& s, V&& v) {
  // The dot belongs to the key. The visitor receives `talvex-morwick.configuration` as one string,
  // with no nested record behind it. The remote record of the same name uses the plain keys
  // without this prefix.
  v("talvex-morwick.configuration", s.configuration, kKeep);
  v("talvex-morwick.allowAllPolicies", s.allow_all_policies, kKeep);
  v("talvex-morwick.allowedPolicies", s.allowed_policies, kKeep);
}

template <Is<Authorization> S, class V>
void Fields(S& s, V&& v) {
  v("configuration", s.configuration, kKeep);
  v("configurationID", s.configuration_id, kKeep);
  v("customClaimsAliases", s.custom_claims_aliases, kKeep);
}

template <Is<TLSServerSettings> S, class V>
void Fields(S& s, V&& v) {
  v("dnsNames", s.dns_names, kOmitEmpty);
  // Singular key for this record, while Sans below uses `ipAddresses`.
  v("ipAddress", s.ip_address, kOmitEmpty);
  v("minTlsVersion", s.min_tls_version, kOmitEmpty);
}

template <Is<ServerConfig> S, class V>
void Fields(S& s, V&& v) {
  v("port", s.port, kKeep);
  v("tls", s.tls, kKeep);
}

template <Is<UDSSettings> S, class V>
void Fields(S& s, V&& v) {
  v("socketPath", s.socket_path, kOmitEmpty);
}

template <Is<ServerConfigWithUDS> S, class V>
void Fields(S& s, V&& v) {
  // Port and tls come from the base overload, then uds follows. A key added to ServerConfig
  // therefore shows up in this record as well.
  Fields(AsBase<ServerConfig>(s), v);
  v("uds", s.uds, kKeep);
}

template <Is<Server> S, class V>
void Fields(S& s, V&& v) {
  v("authentication", s.authentication, kKeep);
  v("authorization", s.authorization, kKeep);
  v("grpc", s.grpc, kKeep);
  v("rest", s.rest, kKeep);
}

template <Is<AwsCloudProvider> S, class V>
void Fields(S& s, V&& v) {
  v("accountIds", s.account_ids, kKeep);
  v("regions", s.regions, kOmitEmpty);
  v("allowedPolicies", s.allowed_policies, kKeep);
  // A disabled provider is written without this key, because false counts as empty. The remote
  // version of the record keeps it and writes the false out.
  v("enabled", s.enabled, kOmitEmpty);
}

template <Is<GoogleCloudProvider> S, class V>
void Fields(S& s, V&& v) {
  v("projectIdentifiers", s.project_identifiers, kOmitEmpty);
  v("regions", s.regions, kOmitEmpty);
  v("allowedPolicies", s.allowed_policies, kKeep);
  v("enabled", s.enabled, kOmitEmpty);
}

template <Is<AzureCloudProvider> S, class V>
void Fields(S& s, V&& v) {
  v("subscriptionIds", s.subscription_ids, kOmitEmpty);
  v("allowedPolicies", s.allowed_policies, kKeep);
  v("enabled", s.enabled, kOmitEmpty);
}

template <Is<CloudProviders> S, class V>
void Fields(S& s, V&& v) {
  // The provider keys stay even when a provider is unset; the remote CloudProviders omits unset
  // ones.
  v("aws", s.aws, kKeep);
  v("google", s.google, kKeep);
  v("azure", s.azure, kKeep);
}

template <Is<CloudKeySources> S, class V>
void Fields(S& s, V&& v) {
  v("azureJwksUrl", s.azure_jwks_url, kOmitEmpty);
  v("googleJwksUrl", s.google_jwks_url, kOmitEmpty);
  v("awsCertificatesFile", s.aws_certificates_file, kOmitEmpty);
}

template <Is<IdentityDocument> S, class V>
void Fields(S& s, V&& v) {
  v("cloudProviders", s.cloud_providers, kOmitEmpty);
  v("server", s.server, kKeep);
  v("keySources", s.key_sources, kOmitEmpty);
}

template <Is<Property> S, class V>
void Fields(S& s, V&& v) {
  v("type", s.type, kKeep);
  v("allowedValues", s.allowed_values, kOmitEmpty);
  v("defaultValues", s.default_values, kOmitEmpty);
  v("minOccurrences", s.min_occurrences, kOmitEmpty);
  v("maxOccurrences", s.max_occurrences, kOmitEmpty);
}

template <Is<SubjectAttributes> S, class V>
void Fields(S& s, V&& v) {
  v("commonName", s.common_name, kOmitEmpty);
  v("organization", s.organization, kOmitEmpty);
  v("organizationalUnit", s.organizational_unit, kOmitEmpty);
  v("locality", s.locality, kOmitEmpty);
  v("stateOrProvince", s.state_or_province, kOmitEmpty);
  v("country", s.country, kOmitEmpty);
}

template <Is<Sans> S, class V>
void Fields(S& s, V&& v) {
  v("dnsNames", s.dns_names, kOmitEmpty);
  v("ipAddresses", s.ip_addresses, kOmitEmpty);
  v("rfc822Names", s.rfc822_names, kOmitEmpty);
  v("uniformResourceIdentifiers", s.uniform_resource_identifiers, kOmitEmpty);
}

template <Is<KeyAlgorithm> S, class V>
void Fields(S& s, V&& v) {
  v("allowedValues", s.allowed_values, kOmitEmpty);
  v("defaultValue", s.default_value, kOmitEmpty);
}

template <Is<Policy> S, class V>
void Fields(S& s, V&& v) {
  v("id", s.id, kKeep);
  // Validate collects this name, not the id, as the set that entries of `allowedPolicies` lists
  // are matched against. Renaming a policy means changing those lists too.
  v("name", s.name, kKeep);
  v("validityPeriod", s.validity_period, kKeep);
  v("subject", s.subject, kOmitEmpty);
  v("sans", s.sans, kOmitEmpty);
  v("keyUsages", s.key_usages, kKeep);
  v("extendedKeyUsages", s.extended_key_usages, kKeep);
  v("keyAlgorithm", s.key_algorithm, kKeep);
}

template <Is<AcmeExternalAccount> S, class V>
void Fields(S& s, V&& v) {
  v("keyID", s.key_id, kKeep);
  v("hmacKeyFile", s.hmac_key_file, kKeep);
  v("allowedPolicies", s.allowed_policies, kKeep);
}

template <Is<AcmeValidation> S, class V>
void Fields(S& s, V&& v) {
  v("timeout", s.timeout, kKeep);
  v("attempts", s.attempts, kKeep);
  v("allowedNetworks", s.allowed_networks, kKeep);
  v("http01Port", s.http01_port, kKeep);
  v("tlsAlpn01Port", s.tls_alpn01_port, kKeep);
  v("dnsResolver", s.dns_resolver, kOmitEmpty);
}

template <Is<AcmeStore> S, class V>
void Fields(S& s, V&& v) {
  // With none of the three set, the record contributes no keys of its own, but Acme still writes
  // the enclosing `store` key because it is kept there.
  v("sqlitePath", s.sqlite_path, kOmitEmpty);
  v("postgresConnection", s.postgres_connection, kOmitEmpty);
  v("postgresConnectionFile", s.postgres_connection_file, kOmitEmpty);
}

template <Is<AcmeCRL> S, class V>
void Fields(S& s, V&& v) {
  v("enabled", s.enabled, kKeep);
  v("validity", s.validity, kKeep);
}

template <Is<AcmeRateLimits> S, class V>
void Fields(S& s, V&& v) {
  v("ordersPerAccountPerHour", s.orders_per_account_per_hour, kKeep);
  v("requestsPerAddressPerMinute", s.requests_per_address_per_minute, kKeep);
}

template <Is<Acme> S, class V>
void Fields(S& s, V&& v) {
  // Port and tls are listed directly instead of through the ServerConfig overload, so a key added
  // to ServerConfig does not appear here by itself.
  v("port", s.port, kKeep);
  v("tls", s.tls, kKeep);
  v("externalURL", s.external_url, kOmitEmpty);
  v("externalAccountRequired", s.external_account_required, kKeep);
  v("externalAccounts", s.external_accounts, kOmitEmpty);
  v("allowedPolicies", s.allowed_policies, kOmitEmpty);
  v("validation", s.validation, kKeep);
  v("store", s.store, kKeep);
  v("rateLimits", s.rate_limits, kKeep);
  v("crl", s.crl, kKeep);
}

template <Is<Config> S, class V>
void Fields(S& s, V&& v) {
  // Kind precedes apiVersion here; the remote document below visits them the other way round. The
  // call order sets the order of keys in the output, so reordering these lines changes written
  // files.
  v("kind", s.kind, kOmitEmpty);
  v("apiVersion", s.api_version, kOmitEmpty);
  v("bootstrap", s.bootstrap, kKeep);
  // The signer is optional in the record but its key is kept, so an absent signer is still visible
  // in the written file. CheckSigner rejects a configuration without one.
  v("signer", s.signer, kKeep);
  v("controller", s.controller, kOmitEmpty);
  v("server", s.server, kOmitEmpty);
  v("policies", s.policies, kOmitEmpty);
  v("identityDocument", s.identity_document, kOmitEmpty);
  v("acme", s.acme, kOmitEmpty);
}

// The remote configuration document (ca_issuer_configuration.h).

template <Is<remote::PKCS11Configuration> S, class V>
void Fields(S& s, V&& v) {
  v("signingEnabled", s.signing_enabled, kKeep);
  v("partitionLabel", s.partition_label, kKeep);
  v("partitionSerialNumber", s.partition_serial_number, kKeep);
  v("pin", s.pin, kKeep);
  v("allowedClientLibraries", s.allowed_client_libraries, kKeep);
}

template <Is<remote::SubCaProvider> S, class V>
void Fields(S& s, V&& v) {
  v("id", s.id, kKeep);
  v("name", s.name, kKeep);
  v("validityPeriod", s.validity_period, kKeep);
  v("commonName", s.common_name, kKeep);
  v("organization", s.organization, kKeep);
  v("organizationalUnit", s.organizational_unit, kKeep);
  v("locality", s.locality, kKeep);
  v("stateOrProvince", s.state_or_province, kKeep);
  v("country", s.country, kKeep);
  v("keyAlgorithm", s.key_algorithm, kKeep);
  // The one key of this record that may be left out; the rest are written even when empty.
  v("pkcs11", s.pkcs11, kOmitEmpty);
  v("orbPolicyFolderDN", s.orb_policy_folder_dn, kKeep);
}

template <Is<remote::JwtJwksAuthentication> S, class V>
void Fields(S& s, V&& v) {
  v("urls", s.urls, kKeep);
  v("allowedPolicyIds", s.allowed_policy_ids, kKeep);
}

template <Is<remote::JwtOidcAuthentication> S, class V>
void Fields(S& s, V&& v) {
  v("baseUrl", s.base_url, kKeep);
  v("audience", s.audience, kKeep);
  v("allowedPolicyIds", s.allowed_policy_ids, kKeep);
}

template <Is<remote::JWTClient> S, class V>
void Fields(S& s, V&& v) {
  v("issuer", s.issuer, kKeep);
  v("jwksUri", s.jwks_uri, kKeep);
  v("subjects", s.subjects, kKeep);
  v("allowedPolicyIds", s.allowed_policy_ids, kKeep);
}

template <Is<remote::JwtStandardClaimsAuthentication> S, class V>
void Fields(S& s, V&& v) {
  v("audience", s.audience, kKeep);
  v("clients", s.clients, kKeep);
}

// The variants of a record whose JSON object names its variant in a type member
// (`kTypeKey`), in the order the encoder prefers them.
template <Is<remote::ClientAuthentication> S, class V>
void Variants(S& s, V&& v) {
  // Passes two arguments, since a variant has no omit rule. This record has a Variants overload
  // and no Fields overload, which makes it a VariantRecord and not a Record. Moving a line changes
  // which variant the encoder picks when more than one is set.
  v("JWT_OIDC", s.jwt_oidc);
  v("JWT_JWKS", s.jwt_jwks);
  v("JWT_STANDARD_CLAIMS", s.jwt_standard_claims);
}

template <Is<remote::CustomClaimsAliases> S, class V>
void Fields(S& s, V&& v) {
  v("configuration", s.configuration, kKeep);
  v("allowAllPolicies", s.allow_all_policies, kKeep);
  v("allowedPolicies", s.allowed_policies, kKeep);
}

template <Is<remote::ClientAuthorization> S, class V>
void Fields(S& s, V&& v) {
  v("customClaimsAliases", s.custom_claims_aliases, kOmitEmpty);
}

template <Is<remote::AwsCloudProvider> S, class V>
void Fields(S& s, V&& v) {
  v("accountIds", s.account_ids, kKeep);
  v("regions", s.regions, kKeep);
  v("allowedPolicyIds", s.allowed_policy_ids, kKeep);
  // Kept, so a provider that is switched off says so in the document.
  v("enabled", s.enabled, kKeep);
}

template <Is<remote::GoogleCloudProvider> S, class V>
void Fields(S& s, V&& v) {
  v("projectIdentifiers", s.project_identifiers, kKeep);
  v("regions", s.regions, kKeep);
  v("allowedPolicyIds", s.allowed_policy_ids, kKeep);
  v("enabled", s.enabled, kKeep);
}

template <Is<remote::AzureCloudProvider> S, class V>
void Fields(S& s, V&& v) {
  v("subscriptionIds", s.subscription_ids, kKeep);
  v("allowedPolicyIds", s.allowed_policy_ids, kKeep);
  v("enabled", s.enabled, kKeep);
}

template <Is<remote::CloudProviders> S, class V>
void Fields(S& s, V&& v) {
  // Omitted when unset, although the document below keeps the enclosing `cloudProviders` key.
  v("aws", s.aws, kOmitEmpty);
  v("google", s.google, kOmitEmpty);
  v("azure", s.azure, kOmitEmpty);
}

template <Is<remote::AdvancedSettings> S, class V>
void Fields(S& s, V&& v) {
  v("enableIssuanceAuditLog", s.enable_issuance_audit_log, kKeep);
  v("includeRawCertDataInAuditLog", s.include_raw_cert_data_in_audit_log, kKeep);
  v("requireFIPSCompliantBuild", s.require_fips_compliant_build, kKeep);
}

template <Is<remote::CAIssuerConfiguration> S, class V>
void Fields(S& s, V&& v) {
  v("apiVersion", s.api_version, kOmitEmpty);
  v("kind", s.kind, kOmitEmpty);
  v("id", s.id, kKeep);
  v("name", s.name, kKeep);
  v("subCaProvider", s.sub_ca_provider, kKeep);
  v("clientAuthentication", s.client_authentication, kKeep);
  // From here to `policies` the keys are optional and vanish when empty, while the last three are
  // kept whatever they hold.
  v("clientAuthorization", s.client_authorization, kOmitEmpty);
  v("policyDefinitions", s.policy_definitions, kOmitEmpty);
  v("policyIds", s.policy_ids, kOmitEmpty);
  v("controllerAllowedPolicyIds", s.controller_allowed_policy_ids, kOmitEmpty);
  v("unixSocketAllowedPolicyIds", s.unix_socket_allowed_policy_ids, kOmitEmpty);
  v("policies", s.policies, kOmitEmpty);
  v("cloudProviders", s.cloud_providers, kKeep);
  v("minTlsVersion", s.min_tls_version, kKeep);
  v("advancedSettings", s.advanced_settings, kKeep);
}

// True for the record types above.
template <class T>
concept Record = requires(T& t) {
  // Asks whether a Fields overload accepts T with a three-argument visitor. The call is never
  // evaluated, and as Fields returns void its body need not be instantiated, so a mistake inside
  // an overload appears when it is really called, not here. A const T satisfies the concept as
  // well, because Is strips the const.
  Fields(t, [](const char*, auto&, Omit) {});
};

// True for the records with variants (Variants above).
template <class T>
concept VariantRecord = requires(T& t) {
  // An overload of Variants is not enough: the type must also offer the two static names below,
  // both convertible to a string view. A record lacking either one fails the concept quietly
  // instead of causing an error at this point.
  Variants(t, [](const char*, auto&) {});
  { T::kTypeKey } -> std::convertible_to<std::string_view>;
  { T::kUnknownTypeError } -> std::convertible_to<std::string_view>;
};

}  // namespace morwick::config::schema
