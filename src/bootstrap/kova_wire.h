// The JSON bodies of the Kova control-plane API.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bootstrap/client_interface.h"
#include "transport/json_codec.h"

namespace morwick::bootstrap::kova {

using transport::json::kKeep;
using transport::json::kOmitEmpty;

// Fields lists the JSON keys and calls `v` with the key, the member and the rule for empty values.
// S is deduced, so one list fits both a const object being encoded and a mutable one being
// decoded.
struct IntermediateCertificateRequest {
  std::string certificate_signing_request;  // PEM
  std::string pkcs11_key_pair_identifier;   // omitted when empty
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("certificateSigningRequest", s.certificate_signing_request, kKeep);
    v("pkcs11KeyPairIdentifier", s.pkcs11_key_pair_identifier, kOmitEmpty);
  }
};

// Arrives inside IntermediateCertificate; the client prints it when the status is "FAILED". The
// arguments stay JSON values because their types may differ.
struct ErrorInformation {
  std::string type;
  int64_t code = 0;
  std::string message;
  std::vector<nlohmann::json> args;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("type", s.type, kKeep);
    v("code", s.code, kKeep);
    v("message", s.message, kKeep);
    v("args", s.args, kKeep);
  }
  // "{<type> <code> <message> [<args>]}".
  std::string String() const;
};

// Decodes the answers to issuance, retrieval and the statistics report.
struct IntermediateCertificate {
  std::string id;
  std::string fingerprint;
  std::string certificate;                       // base64 DER
  std::vector<std::string> issuer_certificates;  // base64 DER each
  // Compared exactly, in upper case, by ToIssuanceResult: "ISSUED" gives a chain, "NEW", "PENDING"
  // and "REQUESTED" a pending error, and other values a final error.
  std::string status;
  ErrorInformation error_information;
  std::string common_name;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.id, kKeep);
    v("fingerprint", s.fingerprint, kKeep);
    v("certificate", s.certificate, kKeep);
    v("issuerCertificates", s.issuer_certificates, kKeep);
    v("status", s.status, kKeep);
    v("errorInformation", s.error_information, kKeep);
    v("commonName", s.common_name, kKeep);
  }
};

// The client fills this by position, so the order of the members matters.
struct IntermediateCertificateMetricsRequest {
  uint64_t long_lived_cert_count = 0;
  uint64_t short_lived_cert_count = 0;
  uint64_t ultra_short_lived_cert_count = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("longLivedCertCount", s.long_lived_cert_count, kKeep);
    v("shortLivedCertCount", s.short_lived_cert_count, kKeep);
    v("ultraShortLivedCertCount", s.ultra_short_lived_cert_count, kKeep);
  }
};

// Holds the same two texts as PKCS11InactiveIssuer; the JSON keys stay here, out of the client
// interface.
struct InactiveIssuer {
  std::string intermediate_certificate_id;
  std::string pkcs11_key_pair_id;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("intermediateCertificateId", s.intermediate_certificate_id, kKeep);
    v("pkcs11KeyPairId", s.pkcs11_key_pair_id, kKeep);
  }
};

struct PKCS11InactiveIssuerResponse {
  std::vector<InactiveIssuer> inactive_issuers;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("inactiveIssuers", s.inactive_issuers, kKeep);
  }
};

// The list is marked kKeep rather than kOmitEmpty, so an empty one is still sent.
struct PKCS11IssuersCleanupRequest {
  std::vector<std::string> intermediate_certificate_ids;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("intermediateCertificateIds", s.intermediate_certificate_ids, kKeep);
  }
};

struct AccessTokenInformation {
  std::string access_token;
  std::string token_type;
  // Relative to now: with 300 at second 1000, TokenSource sets the expiry to 1300. A value of 60
  // or less falls inside the renewal margin, so that token serves the caller that fetched it and
  // is not reused.
  int64_t expires_in = 0;  // seconds
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("access_token", s.access_token, kKeep);
    v("token_type", s.token_type, kKeep);
    v("expires_in", s.expires_in, kKeep);
  }
};

// A JSON value as Go prints a decoded value with %v: texts bare, numbers as float64,
// lists "[a b]", objects "map[k:v]" with sorted keys, null "<nil>".
std::string NaturalText(const nlohmann::json& value);

}  // namespace morwick::bootstrap::kova
