// ACME requests (RFC 8555 section 6.2): a JWS in the flattened JSON serialization
// whose protected header carries "alg", "nonce", "url" and exactly one of "jwk"
// (newAccount, revokeCert by key) or "kid" (every other request).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwk.h"
#include "auth/jws.h"
#include "base/error.h"
#include "keys/public_key.h"

namespace morwick::acme {

// Largest request body read; a larger one is refused before parsing.
inline constexpr size_t kMaxRequestBodySize = 64 * 1024;

// The account-key algorithms accepted: ES256, ES384, RS256, EdDSA.
std::span<const std::string> AccountKeyAlgorithms();

// A parsed request; nothing in it is trusted until VerifySignedRequest succeeds.
struct SignedRequest {
  auth::JWS jws;       // algorithm, whole protected header, payload, signing input, signature
  std::string nonce;   // "nonce"
  std::string url;     // "url"
  std::string key_id;  // "kid", empty when "jwk" is used
  std::optional<auth::JSONWebKey> key;  // "jwk", parsed
  nlohmann::json key_json;              // "jwk" as sent
  // An empty payload: a POST-as-GET request.
  bool PostAsGet() const { return jws.payload.empty(); }
};

// Parses the flattened JSON serialization of `body`: a JSON object with the string
// members "protected", "payload" and "signature" (base64url without padding), and no
// unprotected "header". Every refusal is a problem: malformed (400) for anything
// ill-formed, badSignatureAlgorithm (400) for an "alg" outside AccountKeyAlgorithms,
// badPublicKey (400) for a "jwk" that cannot be read.
// Thread safety: safe for concurrent use.
base::Result<SignedRequest> ParseSignedRequest(std::string_view body);

// Verifies the signature with `key`: malformed (400) "JWS verification error: %s" when it
// does not hold or the key does not suit the header's algorithm.
base::Status VerifySignedRequest(const SignedRequest& request, const keys::PublicKey& key);

// The RFC 7638 SHA-256 thumbprint of a public JWK, base64url without padding.
// Errors: "unsupported key type %s".
base::Result<std::string> Thumbprint(const keys::PublicKey& key);

// The public JWK of `key` as stored with the account (canonical members only).
base::Result<std::string> CanonicalJWK(const keys::PublicKey& key);

// The payload as a JSON object (duplicate members and deep nesting refused):
// malformed (400) "request payload is not a JSON object: %s" otherwise.
base::Result<nlohmann::json> PayloadObject(const SignedRequest& request);

// Verifies an External Account Binding (RFC 8555 section 7.3.4): `binding` is a
// flattened JWS with "alg" HS256, "kid" `*key_id` and "url" `url` in its protected
// header, whose payload is the account key `account_key`, MACed with the external
// account's HMAC key (`hmac_key_for(kid)`, compared in constant time). Sets `*key_id` to
// the binding's "kid". Refusals: malformed (400), unauthorized (403) for an unknown key
// ID or a MAC that does not match, badPublicKey for another key than the account's.
base::Status VerifyExternalAccountBinding(
    const nlohmann::json& binding, std::string_view url, const keys::PublicKey& account_key,
    const std::function<std::optional<std::vector<uint8_t>>(std::string_view)>& hmac_key_for,
    std::string* key_id);

}  // namespace morwick::acme
