// The name tables of the policy vocabulary. Names match exactly.
#pragma once

#include <optional>
#include <string_view>

#include "pki/key_usage.h"
#include "policy/pk_algorithm.h"

namespace morwick::policy {

// "digitalSignature", "nonRepudiation" (same bit as "contentCommitment"), ...
std::optional<pki::KeyUsage> KeyUsageByName(std::string_view name);
// "ANY", "SERVER_AUTH", "CLIENT_AUTH", ...
std::optional<pki::ExtKeyUsage> ExtKeyUsageByName(std::string_view name);
// "RSA_2048", ..., "EC_P256", ..., "EC_ED25519".
std::optional<PKAlgorithm> KeyAlgorithmByName(std::string_view name);

}  // namespace morwick::policy
