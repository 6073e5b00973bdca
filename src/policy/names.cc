/*
 * Maps the words of a policy's configuration to key usage bits, extended key usages and key
 * algorithms. Each public function keeps a constant table and hands it to one shared search, which
 * returns nothing for an unknown word; ParsePolicy turns that into a configuration error. A new
 * word for an existing value needs only a row in its table.
 */
#include "policy/names.h"

#include <utility>

namespace morwick::policy {
namespace {

// Taking the array by reference lets N be deduced, so there is no row count to keep up to date.
// The first match wins, so a repeated key would hide the later row.
template <class T, size_t N>
std::optional<T> Find(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<pki::KeyUsage> KeyUsageByName(std::string_view name) {
  static constexpr std::pair<std::string_view, pki::KeyUsage> kTable[] = {
      {"digitalSignature", pki::kKeyUsageDigitalSignature},
      {"contentCommitment", pki::kKeyUsageContentCommitment},
      {"nonRepudiation", pki::kKeyUsageContentCommitment},
      {"keyEncipherment", pki::kKeyUsageKeyEncipherment},
      {"keyAgreement", pki::kKeyUsageKeyAgreement},
      {"dataEncipherment", pki::kKeyUsageDataEncipherment},
      {"keyCertSign", pki::kKeyUsageCertSign},
      {"cRLSign", pki::kKeyUsageCRLSign},
      {"encipherOnly", pki::kKeyUsageEncipherOnly},
      {"decipherOnly", pki::kKeyUsageDecipherOnly},
  };
  return Find(kTable, name);
}

std::optional<pki::ExtKeyUsage> ExtKeyUsageByName(std::string_view name) {
  using E = pki::ExtKeyUsage;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"ANY", E::kAny},
      {"SERVER_AUTH", E::kServerAuth},
      {"CLIENT_AUTH", E::kClientAuth},
      {"CODE_SIGNING", E::kCodeSigning},
      {"EMAIL_PROTECTION", E::kEmailProtection},
      {"IPSEC_ENDSYSTEM", E::kIPSECEndSystem},
      {"IPSEC_TUNNEL", E::kIPSECTunnel},
      {"IPSEC_USER", E::kIPSECUser},
      {"TIME_STAMPING", E::kTimeStamping},
      {"OCSP_SIGNING", E::kOCSPSigning},
  };
  return Find(kTable, name);
}

std::optional<PKAlgorithm> KeyAlgorithmByName(std::string_view name) {
  using A = keys::PublicKeyAlgorithm;
  // The enforcer compares these pairs with == against what Classify computes, so both must use the
  // same sizes, including 0 for Ed25519.
  static constexpr std::pair<std::string_view, PKAlgorithm> kTable[] = {
      {"RSA_2048", {A::kRSA, 2048}},    {"RSA_3072", {A::kRSA, 3072}},
      {"RSA_4096", {A::kRSA, 4096}},    {"EC_P256", {A::kECDSA, 256}},
      {"EC_P384", {A::kECDSA, 384}},    {"EC_P521", {A::kECDSA, 521}},
      {"EC_ED25519", {A::kEd25519, 0}},
  };
  return Find(kTable, name);
}

}  // namespace morwick::policy
