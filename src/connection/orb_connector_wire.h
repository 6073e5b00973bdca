// The JSON bodies of the ORB platform's certificate API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/json_codec.h"
#include "connection/orb_zone.h"

namespace morwick::connection {

// One entry of the "Identities" list of the identity call; every key is always written.
struct ORBIdentity {
  std::string full_name;
  std::string name;
  std::string prefix;
  std::string prefixed_name;
  std::string prefixed_universal;
  int64_t type = 0;
  std::string universal;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // Each call hands the visitor a JSON key, a reference to the member and a mode. S is deduced,
    // so the same list accepts a const object or a mutable one. The key strings are the wire
    // contract: a member can be renamed freely, its key cannot.
    v("FullName", s.full_name, json::kKeep);
    v("Name", s.name, json::kKeep);
    v("Prefix", s.prefix, json::kKeep);
    v("PrefixedName", s.prefixed_name, json::kKeep);
    v("PrefixedUniversal", s.prefixed_universal, json::kKeep);
    v("Type", s.type, json::kKeep);
    v("Universal", s.universal, json::kKeep);
  }
};
struct ORBIdentitiesResponse {
  std::vector<ORBIdentity> identities;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Identities", s.identities, json::kKeep);
  }
};

// The flag is a plain bool, so a restart that was never set and one set to false are the same
// request.
struct ORBResetRequest {
  std::string certificate_dn;
  bool restart = false;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateDN", s.certificate_dn, json::kOmitEmpty);
    v("Restart", s.restart, json::kOmitEmpty);
  }
};
// The answer of a reset that was refused, and of a certificate request.
struct ORBDNResponse {
  // Nothing in the type makes the two members exclusive. Look at error before relying on
  // certificate_dn.
  std::string certificate_dn;
  std::string error;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateDN", s.certificate_dn, json::kOmitEmpty);
    v("Error", s.error, json::kOmitEmpty);
  }
};

struct ORBNameValue {
  std::string name;
  std::string value;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Name", s.name, json::kOmitEmpty);
    v("Value", s.value, json::kOmitEmpty);
  }
};
// The many-valued counterpart of ORBNameValue, with the key "Values" in place of "Value"; the two
// shapes are not interchangeable on the wire.
struct ORBNameValues {
  std::string name;
  std::vector<std::string> values;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Name", s.name, json::kOmitEmpty);
    v("Values", s.values, json::kOmitEmpty);
  }
};
struct ORBSubjectAltName {
  int64_t type = 0;  // 1 e-mail, 2 DNS, 6 URI, 7 IP, 0 UPN
  std::string name;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // Zero is a real type here (UPN), so the key has to be kept: a UPN entry must go out with
    // "Type": 0, and omitting it as empty would lose what kind of name it is.
    v("Type", s.type, json::kKeep);
    v("Name", s.name, json::kKeep);
  }
};

// Every key is marked kOmitEmpty, so the body carries what the caller filled in. Numbers and flags
// are plain values rather than optionals, which means an unset key_bit_size and an explicit 0
// cannot be told apart, nor can an unset flag and false.
struct ORBCertificateRequest {
  std::string policy_dn;
  std::string cadn;
  std::string object_name;
  std::string subject;
  std::string organizational_unit;
  std::string organization;
  std::string city;
  std::string state;
  std::string country;
  std::vector<ORBSubjectAltName> subject_alt_names;
  // Reuses the identity shape, so an entry of an identity answer can be passed on unchanged. Its
  // keys are all kKeep: each contact writes all seven, even those left blank.
  std::vector<ORBIdentity> contacts;
  // One value per entry, whereas custom_fields below holds a list of values per name.
  std::vector<ORBNameValue> ca_specific_attributes;
  std::string origin;
  std::string pkcs10;
  // The algorithm, bit size and curve are independent members; nothing here checks that they fit
  // together, so the caller must set a consistent combination.
  std::string key_algorithm;
  int64_t key_bit_size = 0;
  std::string elliptic_curve;
  bool disable_automatic_renewal = false;
  std::vector<ORBNameValues> custom_fields;
  std::vector<std::string> devices;
  std::string certificate_type;
  bool reenable = false;
  // Text, not a number, unlike key_bit_size: the caller supplies it already formatted.
  std::string work_to_do_timeout;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("PolicyDN", s.policy_dn, json::kOmitEmpty);
    v("CADN", s.cadn, json::kOmitEmpty);
    v("ObjectName", s.object_name, json::kOmitEmpty);
    v("Subject", s.subject, json::kOmitEmpty);
    v("OrganizationalUnit", s.organizational_unit, json::kOmitEmpty);
    v("Organization", s.organization, json::kOmitEmpty);
    v("City", s.city, json::kOmitEmpty);
    v("State", s.state, json::kOmitEmpty);
    v("Country", s.country, json::kOmitEmpty);
    // The mode applies to the list as a whole. Once it has an entry, that entry still writes both
    // of its own keys.
    v("SubjectAltNames", s.subject_alt_names, json::kOmitEmpty);
    v("Contacts", s.contacts, json::kOmitEmpty);
    v("CASpecificAttributes", s.ca_specific_attributes, json::kOmitEmpty);
    v("Origin", s.origin, json::kOmitEmpty);
    v("PKCS10", s.pkcs10, json::kOmitEmpty);
    v("KeyAlgorithm", s.key_algorithm, json::kOmitEmpty);
    v("KeyBitSize", s.key_bit_size, json::kOmitEmpty);
    v("EllipticCurve", s.elliptic_curve, json::kOmitEmpty);
    v("DisableAutomaticRenewal", s.disable_automatic_renewal, json::kOmitEmpty);
    v("CustomFields", s.custom_fields, json::kOmitEmpty);
    v("Devices", s.devices, json::kOmitEmpty);
    v("CertificateType", s.certificate_type, json::kOmitEmpty);
    v("Reenable", s.reenable, json::kOmitEmpty);
    v("WorkToDoTimeout", s.work_to_do_timeout, json::kOmitEmpty);
  }
};

struct ORBRetrieveRequest {
  std::string certificate_dn;
  std::string format;
  std::string password;
  bool include_private_key = false;
  bool include_chain = false;
  std::string friendly_name;
  bool root_first_order = false;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateDN", s.certificate_dn, json::kOmitEmpty);
    v("Format", s.format, json::kOmitEmpty);
    v("Password", s.password, json::kOmitEmpty);
    // The three flags are kept even when false, so the request always states the choice outright,
    // while the text members around them drop out when blank.
    v("IncludePrivateKey", s.include_private_key, json::kKeep);
    v("IncludeChain", s.include_chain, json::kKeep);
    v("FriendlyName", s.friendly_name, json::kOmitEmpty);
    v("RootFirstOrder", s.root_first_order, json::kKeep);
  }
};
// Status and stage travel in the same body as the certificate, and every key is optional. Make
// sure certificate_data is not empty before decoding it.
struct ORBRetrieveResponse {
  std::string certificate_data;  // base64 of PEM text
  std::string format;
  std::string filename;
  std::string status;
  int64_t stage = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateData", s.certificate_data, json::kOmitEmpty);
    v("Format", s.format, json::kOmitEmpty);
    v("Filename", s.filename, json::kOmitEmpty);
    v("Status", s.status, json::kOmitEmpty);
    v("Stage", s.stage, json::kOmitEmpty);
  }
};

struct ORBZonePolicyRequest {
  std::string policy_dn;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // Kept even when blank, unlike the DN keys of the reset and certificate requests.
    v("PolicyDN", s.policy_dn, json::kKeep);
  }
};
// The policy is a nested object with its own field list. It is a plain member, not an optional, so
// a default policy looks the same as one that was never filled in; read error first.
struct ORBZonePolicyResponse {
  ServerPolicy policy;
  std::string error;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Policy", s.policy, json::kKeep);
    v("Error", s.error, json::kOmitEmpty);
  }
};

// The DN lookup and credential calls of the platform.
struct ORBDnToGuidRequest {
  // The key is "ObjectDN" here, not "CertificateDN" or "PolicyDN" as in the requests above.
  std::string object_dn;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("ObjectDN", s.object_dn, json::kKeep);
  }
};
// This answer has no error text, only the number in result, which is stored as received and not
// interpreted here.
struct ORBDnToGuidResponse {
  std::string guid;
  std::string class_name;
  int64_t result = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("GUID", s.guid, json::kKeep);
    v("ClassName", s.class_name, json::kKeep);
    v("Result", s.result, json::kKeep);
  }
};
struct ORBCredentialRequest {
  std::string credential_path;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CredentialPath", s.credential_path, json::kKeep);
  }
};
// The value is held as text whatever type says, so any conversion is left to the reader of the
// credential.
struct ORBCredentialValue {
  std::string name;
  std::string type;
  std::string value;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Name", s.name, json::kKeep);
    v("Type", s.type, json::kKeep);
    v("Value", s.value, json::kKeep);
  }
};
// A credential can have several parts, held in a list and not keyed by name, so a reader has to
// search values for the entry it needs and cope with none being there. As in the GUID answer,
// result stands in for an error text.
struct ORBCredentialResponse {
  std::string description;
  std::string friendly_name;
  std::vector<ORBCredentialValue> values;
  int64_t result = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Description", s.description, json::kKeep);
    v("FriendlyName", s.friendly_name, json::kKeep);
    v("Values", s.values, json::kKeep);
    v("Result", s.result, json::kKeep);
  }
};

}  // namespace morwick::connection
