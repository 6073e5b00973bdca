// An ORB zone (a policy folder of the platform) and its server policy: the defaults
// that complete a certificate request, and the patterns and keys that a request must
// satisfy before it is sent, so that a request the platform would refuse fails early.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keys/public_key.h"
#include "pki/name.h"
#include "transport/json_codec.h"

namespace morwick::orb {

enum class KeyType : int { kUnknown = -1, kRSA = 0, kECDSA = 1, kED25519 = 2 };
// "RSA", "ECDSA", "ED25519"; "unknown" otherwise.
std::string_view KeyTypeName(KeyType type);

enum class EllipticCurve : int { kNone = 0, kP521 = 1, kP256 = 2, kP384 = 3, kED25519 = 4 };
// "P521", "P256", "P384", "ED25519"; "" for kNone.
std::string_view CurveName(EllipticCurve curve);

// The code of the signature algorithm SHA-256 with RSA.
inline constexpr int kSHA256WithRSA = 4;

// Reads a curve name without regard to case ("P256" or "P-256", ...); any other text,
// the empty one included, is P256. Never fails.
EllipticCurve ParseCurve(std::string_view text);
// Reads a key algorithm without regard to case: "RSA"; "EC", "ECC", "ECDSA" (ED25519
// when `curve` reads as ED25519). Error: "%w: unknown key type: %s" with ErrUserData.
base::Result<KeyType> ParseKeyType(std::string_view algorithm, std::string_view curve);

// The server policy record of a zone, as the platform sends it.
struct LockedText {
  bool locked = false;
  std::string value;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Locked", s.locked, transport::json::kKeep);
    v("Value", s.value, transport::json::kKeep);
  }
};
struct LockedInt {
  bool locked = false;
  int64_t value = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Locked", s.locked, transport::json::kKeep);
    v("Value", s.value, transport::json::kKeep);
  }
};
struct LockedTexts {
  bool locked = false;
  std::vector<std::string> values;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Locked", s.locked, transport::json::kKeep);
    v("Values", s.values, transport::json::kKeep);
  }
};
struct ServerKeyPair {
  LockedText key_algorithm;
  LockedInt key_size;
  LockedText elliptic_curve;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("KeyAlgorithm", s.key_algorithm, transport::json::kKeep);
    v("KeySize", s.key_size, transport::json::kKeep);
    v("EllipticCurve", s.elliptic_curve, transport::json::kKeep);
  }
};
struct ServerSubject {
  LockedText city;
  LockedText country;
  LockedText organization;
  LockedTexts organizational_unit;
  LockedText state;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("City", s.city, transport::json::kKeep);
    v("Country", s.country, transport::json::kKeep);
    v("Organization", s.organization, transport::json::kKeep);
    v("OrganizationalUnit", s.organizational_unit, transport::json::kKeep);
    v("State", s.state, transport::json::kKeep);
  }
};
struct ServerPolicy {
  LockedText certificate_authority;
  LockedText csr_generation;
  LockedText key_generation;
  ServerKeyPair key_pair;
  LockedText management_type;
  bool private_key_reuse_allowed = false;
  bool subj_alt_name_dns_allowed = false;
  bool subj_alt_name_email_allowed = false;
  bool subj_alt_name_ip_allowed = false;
  bool subj_alt_name_upn_allowed = false;
  bool subj_alt_name_uri_allowed = false;
  ServerSubject subject;
  bool unique_subject_enforced = false;
  std::vector<std::string> whitelisted_domains;
  bool wildcards_allowed = false;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateAuthority", s.certificate_authority, transport::json::kKeep);
    v("CsrGeneration", s.csr_generation, transport::json::kKeep);
    v("KeyGeneration", s.key_generation, transport::json::kKeep);
    v("KeyPair", s.key_pair, transport::json::kKeep);
    v("ManagementType", s.management_type, transport::json::kKeep);
    v("PrivateKeyReuseAllowed", s.private_key_reuse_allowed, transport::json::kKeep);
    v("SubjAltNameDnsAllowed", s.subj_alt_name_dns_allowed, transport::json::kKeep);
    v("SubjAltNameEmailAllowed", s.subj_alt_name_email_allowed, transport::json::kKeep);
    v("SubjAltNameIpAllowed", s.subj_alt_name_ip_allowed, transport::json::kKeep);
    v("SubjAltNameUpnAllowed", s.subj_alt_name_upn_allowed, transport::json::kKeep);
    v("SubjAltNameUriAllowed", s.subj_alt_name_uri_allowed, transport::json::kKeep);
    v("Subject", s.subject, transport::json::kKeep);
    v("UniqueSubjectEnforced", s.unique_subject_enforced, transport::json::kKeep);
    v("WhitelistedDomains", s.whitelisted_domains, transport::json::kKeep);
    v("WildcardsAllowed", s.wildcards_allowed, transport::json::kKeep);
  }
};

struct AllowedKeyConfiguration {
  KeyType key_type = KeyType::kRSA;
  std::vector<int> key_sizes;  // bits
  std::vector<EllipticCurve> key_curves;
};

struct ZonePolicy {
  std::vector<std::string> subject_cn_regexes;
  std::vector<std::string> subject_o_regexes;
  std::vector<std::string> subject_ou_regexes;
  std::vector<std::string> subject_st_regexes;
  std::vector<std::string> subject_l_regexes;
  std::vector<std::string> subject_c_regexes;
  std::vector<AllowedKeyConfiguration> allowed_key_configurations;
  std::vector<std::string> dns_san_regexs;
  std::vector<std::string> ip_san_regexs;
  std::vector<std::string> email_san_regexs;
  std::vector<std::string> uri_san_regexs;
  std::vector<std::string> upn_san_regexs;
  bool allow_wildcards = false;
  bool allow_key_reuse = false;
};

struct ZoneConfiguration {
  std::string organization;
  std::vector<std::string> organizational_unit;
  std::string country;
  std::string province;
  std::string locality;
  int hash_algorithm = 0;  // signature algorithm code; 0: none
  std::map<std::string, std::string> custom_attribute_values;
  std::optional<AllowedKeyConfiguration> key_configuration;
  ZonePolicy policy;
};

// The parts of a certificate request that a zone's defaults fill and its policy checks.
struct ZoneRequest {
  pki::Name subject;
  std::vector<std::string> dns_names;
  std::vector<std::string> email_addresses;
  std::vector<std::string> ip_addresses;  // as text
  std::vector<std::string> uris;
  KeyType key_type = KeyType::kRSA;
  int key_length = 0;  // RSA bits
  EllipticCurve key_curve = EllipticCurve::kNone;
  int signature_algorithm = 0;
};

// The key fields of a request for `key`: RSA with its modulus bits, ECDSA with its
// curve (P256 for a curve other than P-256, P-384, P-521), or ED25519.
void SetKeyFields(const keys::PublicKey& key, ZoneRequest& request);

// The zone's request defaults; `policy` and `hash_algorithm` are left for the caller.
ZoneConfiguration ToZoneConfig(const ServerPolicy& policy);
// The zone's patterns and allowed keys. Fails only when the
// policy locks a key algorithm that has no known name (the ParseKeyType error).
base::Result<ZonePolicy> ToPolicy(const ServerPolicy& policy);

// `text` with a backslash before every regular-expression metacharacter of `\.+*?()|[]{}^$`
// escaped.
std::string QuoteMeta(std::string_view text);

// Fills the request's empty subject lists, its signature algorithm and missing key
// fields from the zone's defaults.
void UpdateCertificateRequest(const ZoneConfiguration& zone, ZoneRequest& request);

// The first rule of the policy that the request breaks, with its message; nothing
// when it passes. E-mail addresses, IP addresses, URIs and UPNs are not checked.
base::Status ValidateCertificateRequest(const ZonePolicy& policy, const ZoneRequest& request);

}  // namespace morwick::orb
