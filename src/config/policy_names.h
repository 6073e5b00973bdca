// The names that policy definitions may use. Names are case-sensitive.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace morwick::config {

// `KeyUsage` names.
inline constexpr std::array<std::string_view, 10> kKeyUsageNames = {
    "digitalSignature", "contentCommitment", "nonRepudiation", "keyEncipherment", "keyAgreement",
    "dataEncipherment", "keyCertSign",       "cRLSign",        "encipherOnly",    "decipherOnly"};

// `ExtendedKeyUsage` names.
inline constexpr std::array<std::string_view, 10> kExtendedKeyUsageNames = {
    "ANY",          "SERVER_AUTH",      "CLIENT_AUTH",
    "CODE_SIGNING", "EMAIL_PROTECTION", "IPSEC_ENDSYSTEM",
    "IPSEC_TUNNEL", "IPSEC_USER",       "TIME_STAMPING",
    "OCSP_SIGNING"};

// `KeyAlgorithmAndSize` names.
inline constexpr std::array<std::string_view, 7> kKeyAlgorithmNames = {
    "RSA_2048", "RSA_3072", "RSA_4096", "EC_P256", "EC_P384", "EC_P521", "EC_ED25519"};

// `PolicyProperty` rule types.
inline constexpr std::array<std::string_view, 5> kPolicyPropertyTypes = {
    "LOCKED", "IGNORED", "REQUIRED", "OPTIONAL", "FORBIDDEN"};

// A linear search for an exact match, so "locked" does not match "LOCKED". N is deduced from the
// table, which lets one template serve the lists of 10, 7 and 5 names. When a name is added or
// removed, the array size has to change with it: a size larger than the number of names would
// leave empty entries at the end, and an empty name would then match.
template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace morwick::config
