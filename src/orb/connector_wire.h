// The JSON bodies of the ORB platform's certificate API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orb/zone.h"
#include "transport/json_codec.h"

namespace morwick::orb {

// One entry of the "Identities" list of the identity call; every key is always written.
struct ORBIdentity {
  std::string full_name;
  std::string name;
  std::string prefix;
  std::string prefixed_name;
  std::string prefixed_universal;
  int64_t type = 0;
  std::string universal;
  // S is deduced, so one key list fits both a const object being written and a mutable one being
  // filled; v receives a reference to the member itself along with its key and keep rule. V&& also
  // accepts a temporary visitor, which is then called once per key, in the order listed. The other
  // body types follow the same pattern, and a member without a line in its Fields never reaches
  // the visitor.
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("FullName", s.full_name, transport::json::kKeep);
    v("Name", s.name, transport::json::kKeep);
    v("Prefix", s.prefix, transport::json::kKeep);
    v("PrefixedName", s.prefixed_name, transport::json::kKeep);
    v("PrefixedUniversal", s.prefixed_universal, transport::json::kKeep);
    v("Type", s.type, transport::json::kKeep);
    v("Universal", s.universal, transport::json::kKeep);
  }
};
// The entries arrive as a list, so an answer can hold several identities or none, while
// ORBConnector stores a single optional one. Code that picks an entry must cope with an empty
// list.
struct ORBIdentitiesResponse {
  std::vector<ORBIdentity> identities;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Identities", s.identities, transport::json::kKeep);
  }
};

// kOmitEmpty leaves out a key whose value is empty, and for a bool that means false: a request
// with restart false is sent as CertificateDN alone, one with restart true also carries "Restart":
// true.
struct ORBResetRequest {
  std::string certificate_dn;
  bool restart = false;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateDN", s.certificate_dn, transport::json::kOmitEmpty);
    v("Restart", s.restart, transport::json::kOmitEmpty);
  }
};
// The answer of a reset that was refused, and of a certificate request.
struct ORBDNResponse {
  // For a certificate request this is the DN that serves as pickup identifier, the value a later
  // ORBRetrieveRequest names in its own certificate_dn.
  std::string certificate_dn;
  std::string error;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateDN", s.certificate_dn, transport::json::kOmitEmpty);
    v("Error", s.error, transport::json::kOmitEmpty);
  }
};

struct ORBNameValue {
  std::string name;
  std::string value;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Name", s.name, transport::json::kOmitEmpty);
    v("Value", s.value, transport::json::kOmitEmpty);
  }
};
// Unlike ORBNameValue, this holds a list, so a name with the two values "a" and "b" fits in one
// entry instead of two.
struct ORBNameValues {
  std::string name;
  std::vector<std::string> values;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Name", s.name, transport::json::kOmitEmpty);
    v("Values", s.values, transport::json::kOmitEmpty);
  }
};
struct ORBSubjectAltName {
  int64_t type = 0;  // 1 e-mail, 2 DNS, 6 URI, 7 IP, 0 UPN
  std::string name;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // Kept even when zero because 0 is a real type (UPN). With kOmitEmpty a UPN entry would lose
    // its type, while a DNS entry with type 2 would still look right.
    v("Type", s.type, transport::json::kKeep);
    v("Name", s.name, transport::json::kKeep);
  }
};

// Each top-level key is dropped when its value is empty, so a caller fills in only what applies.
// As a result an explicit false or 0 cannot be told apart from a field that was not set.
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
  // Shares its type with the identity call, so an identity read from the platform can be placed
  // here unchanged. An entry then writes all seven of its keys, even empty ones, although Contacts
  // itself disappears when the list is empty.
  std::vector<ORBIdentity> contacts;
  std::vector<ORBNameValue> ca_specific_attributes;
  std::string origin;
  std::string pkcs10;
  std::string key_algorithm;
  // At 0 the key is not sent, so a request for an elliptic-curve key can leave this alone and fill
  // elliptic_curve instead; 2048 goes out as "KeyBitSize": 2048.
  int64_t key_bit_size = 0;
  std::string elliptic_curve;
  bool disable_automatic_renewal = false;
  std::vector<ORBNameValues> custom_fields;
  std::vector<std::string> devices;
  std::string certificate_type;
  bool reenable = false;
  // Text rather than a number, so a numeric time-out has to be formatted before it is stored here;
  // an empty string leaves the key out.
  std::string work_to_do_timeout;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("PolicyDN", s.policy_dn, transport::json::kOmitEmpty);
    v("CADN", s.cadn, transport::json::kOmitEmpty);
    v("ObjectName", s.object_name, transport::json::kOmitEmpty);
    v("Subject", s.subject, transport::json::kOmitEmpty);
    v("OrganizationalUnit", s.organizational_unit, transport::json::kOmitEmpty);
    v("Organization", s.organization, transport::json::kOmitEmpty);
    v("City", s.city, transport::json::kOmitEmpty);
    v("State", s.state, transport::json::kOmitEmpty);
    v("Country", s.country, transport::json::kOmitEmpty);
    v("SubjectAltNames", s.subject_alt_names, transport::json::kOmitEmpty);
    v("Contacts", s.contacts, transport::json::kOmitEmpty);
    v("CASpecificAttributes", s.ca_specific_attributes, transport::json::kOmitEmpty);
    v("Origin", s.origin, transport::json::kOmitEmpty);
    v("PKCS10", s.pkcs10, transport::json::kOmitEmpty);
    v("KeyAlgorithm", s.key_algorithm, transport::json::kOmitEmpty);
    v("KeyBitSize", s.key_bit_size, transport::json::kOmitEmpty);
    v("EllipticCurve", s.elliptic_curve, transport::json::kOmitEmpty);
    v("DisableAutomaticRenewal", s.disable_automatic_renewal, transport::json::kOmitEmpty);
    v("CustomFields", s.custom_fields, transport::json::kOmitEmpty);
    v("Devices", s.devices, transport::json::kOmitEmpty);
    v("CertificateType", s.certificate_type, transport::json::kOmitEmpty);
    v("Reenable", s.reenable, transport::json::kOmitEmpty);
    v("WorkToDoTimeout", s.work_to_do_timeout, transport::json::kOmitEmpty);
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
    v("CertificateDN", s.certificate_dn, transport::json::kOmitEmpty);
    v("Format", s.format, transport::json::kOmitEmpty);
    v("Password", s.password, transport::json::kOmitEmpty);
    // The three flags are kept, so false is stated in the body instead of being left to the
    // platform's default. A default-constructed request therefore encodes to just these three
    // keys, all false.
    v("IncludePrivateKey", s.include_private_key, transport::json::kKeep);
    v("IncludeChain", s.include_chain, transport::json::kKeep);
    v("FriendlyName", s.friendly_name, transport::json::kOmitEmpty);
    v("RootFirstOrder", s.root_first_order, transport::json::kKeep);
  }
};
// The PEM text is wrapped in base64, so certificate_data has to be decoded once before
// CertificateBlocks can split it into certificates.
struct ORBRetrieveResponse {
  std::string certificate_data;  // base64 of PEM text
  std::string format;
  std::string filename;
  std::string status;
  int64_t stage = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CertificateData", s.certificate_data, transport::json::kOmitEmpty);
    v("Format", s.format, transport::json::kOmitEmpty);
    v("Filename", s.filename, transport::json::kOmitEmpty);
    v("Status", s.status, transport::json::kOmitEmpty);
    v("Stage", s.stage, transport::json::kOmitEmpty);
  }
};

// Takes a full DN, the form ORBConnector::PolicyDN returns: zone "Web" becomes "\QOR\Policy\Web".
// A bare zone name must go through that function first.
struct ORBZonePolicyRequest {
  std::string policy_dn;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("PolicyDN", s.policy_dn, transport::json::kKeep);
  }
};
struct ORBZonePolicyResponse {
  ServerPolicy policy;
  std::string error;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Policy", s.policy, transport::json::kKeep);
    v("Error", s.error, transport::json::kOmitEmpty);
  }
};

// The DN lookup and credential calls of the platform.
struct ORBDnToGuidRequest {
  std::string object_dn;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("ObjectDN", s.object_dn, transport::json::kKeep);
  }
};
struct ORBDnToGuidResponse {
  std::string guid;
  std::string class_name;
  // Starts at 0, which is not the platform's success code (1), so an object that was never filled
  // does not read as a success.
  int64_t result = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("GUID", s.guid, transport::json::kKeep);
    v("ClassName", s.class_name, transport::json::kKeep);
    v("Result", s.result, transport::json::kKeep);
  }
};
struct ORBCredentialRequest {
  std::string credential_path;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("CredentialPath", s.credential_path, transport::json::kKeep);
  }
};
struct ORBCredentialValue {
  std::string name;
  // A string here, unlike the numeric type of ORBIdentity and ORBSubjectAltName, so the values of
  // those fields cannot be compared with it.
  std::string type;
  std::string value;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Name", s.name, transport::json::kKeep);
    v("Type", s.type, transport::json::kKeep);
    v("Value", s.value, transport::json::kKeep);
  }
};
struct ORBCredentialResponse {
  std::string description;
  std::string friendly_name;
  std::vector<ORBCredentialValue> values;
  // As in ORBDnToGuidResponse, the initial 0 differs from the success code 1; check it before
  // relying on values, which may be an empty list.
  int64_t result = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("Description", s.description, transport::json::kKeep);
    v("FriendlyName", s.friendly_name, transport::json::kKeep);
    v("Values", s.values, transport::json::kKeep);
    v("Result", s.result, transport::json::kKeep);
  }
};

}  // namespace morwick::orb
