// JSON Web Keys (RFC 7517, RFC 7518, RFC 8037): reading keys and key sets, and
// writing public keys.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jws.h"
#include "base/error.h"
#include "keys/public_key.h"

namespace morwick::auth {

// One key of a key set. Asymmetric keys ("RSA", "EC", "OKP") hold their public
// half; private members in the document are not read. "oct" keys hold their secret
// bytes, which are cleansed when the last copy goes away; no token is ever verified
// with them (only asymmetric algorithms are accepted).
// Thread safety: immutable; copies are safe to use concurrently.
class JSONWebKey {
 public:
  const std::string& key_type() const { return key_type_; }    // "RSA", "EC", "OKP", "oct"
  const std::string& key_id() const { return key_id_; }        // "kid", empty when absent
  const std::string& algorithm() const { return algorithm_; }  // "alg", empty when absent
  const std::string& use() const { return use_; }              // "use", empty when absent
  // The public key; absent for "oct" keys.
  const keys::PublicKey& public_key() const { return public_key_; }
  // Verifies signatures with public_key(); null for "oct" keys. Shared by copies.
  const JWSVerifier* verifier() const { return verifier_.get(); }
  // The secret of an "oct" key; empty for the others. Never log it.
  std::span<const uint8_t> secret() const;

 private:
  friend base::Result<JSONWebKey> ParseJWK(const nlohmann::json& jwk);
  std::string key_type_;
  std::string key_id_;
  std::string algorithm_;
  std::string use_;
  keys::PublicKey public_key_;
  std::shared_ptr<const JWSVerifier> verifier_;
  std::shared_ptr<const std::vector<uint8_t>> secret_;
};

// Reads one key: "RSA" (n, e), "EC" (crv P-256/P-384/P-521, x and y of the curve's
// exact length, a point on the curve), "OKP" (crv Ed25519, x of 32 bytes), "oct" (k).
// Values are base64url without padding. "kid", "alg" and "use" must be strings when
// present; other members are ignored. Errors: "unsupported key type %q",
// "unsupported curve %q", "missing or invalid %q", "invalid %s key: %s".
base::Result<JSONWebKey> ParseJWK(const nlohmann::json& jwk);

// Longest JWK Set document that ParseJWKSet reads (the fetch limit of remote sets).
inline constexpr size_t kMaxJWKSetSize = 1 << 20;

// Reads a JWK Set document: a JSON object whose "keys" is an array of keys. Any key
// that ParseJWK refuses fails the whole set ("key %d: %w", index from 0).
// Other errors: "JWK Set of %d bytes exceeds the limit of %d bytes",
// "invalid JWK Set: %w", "JWK Set has no \"keys\" array".
// Thread safety: safe for concurrent use.
base::Result<std::vector<JSONWebKey>> ParseJWKSet(std::string_view document);

// The public JWK of `key` ("RSA", "EC" or "OKP" Ed25519), with "kid", "alg" and
// "use" added when non-empty. Error: "unsupported key type %s".
base::Result<nlohmann::json> PublicJWK(const keys::PublicKey& key, std::string_view key_id = "",
                                       std::string_view algorithm = "", std::string_view use = "");

}  // namespace morwick::auth
