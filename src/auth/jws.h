// Compact JWS (RFC 7515): parsing with an algorithm allow-list, signature
// verification with a public key, and signing through keys::Signer, so that keys
// in memory and keys on a PKCS#11 device sign the same way.
//
//   auto jws = ParseCompactJWS(token, AllAsymmetricAlgorithms());
//   if (!jws) return base::Fail("malformed jwt: %w", jws.error());
//   if (auto ok = VerifyJWS(*jws, key); !ok) return base::Fail(ok.error());
//   use(jws->payload);
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jose_algorithm.h"
#include "base/error.h"
#include "base/openssl.h"
#include "keys/public_key.h"
#include "keys/signer.h"

namespace morwick::auth {

// Longest compact serialisation that ParseCompactJWS reads.
inline constexpr size_t kMaxCompactJWSSize = 64 * 1024;

// A parsed compact JWS. Nothing in it is trusted until VerifyJWS succeeds.
struct JWS {
  // The protected header's "alg": one of the names the parser was allowed.
  std::string algorithm;
  // The protected header's "kid"; empty when absent.
  std::string key_id;
  // The whole protected header (a JSON object without duplicate members).
  nlohmann::json header;
  // The decoded payload bytes.
  std::string payload;
  // The exact text that was signed: the first two parts and the dot between them.
  std::string signing_input;
  std::vector<uint8_t> signature;
};

// Parses the compact serialisation: three base64url parts without padding separated
// by ".", a protected header that is a JSON object with a string "alg" listed in
// `allowed_algorithms` (so "none" and HS* are refused unless a caller lists them,
// and VerifyJWS refuses them anyway), an optional string "kid", and no "crit".
// The payload may be any bytes and the signature may be empty.
// Errors name the failed part: "token of %d bytes exceeds the limit of %d bytes",
// "compact JWS must have three parts separated by \".\"",
// "invalid character in compact JWS", "invalid header encoding: %w",
// "invalid header: %w", "header has no \"alg\"", "unexpected signature algorithm %q",
// "header \"kid\" is not a string", "unsupported critical header parameters %s",
// "invalid payload encoding: %w", "invalid signature encoding: %w".
// Thread safety: safe for concurrent use.
base::Result<JWS> ParseCompactJWS(std::string_view token,
                                  std::span<const std::string> allowed_algorithms);

// ParseCompactJWS with any string "alg": for a token decoded once and checked by
// several validators, each with its own allow-list (CheckJWSAlgorithm). A token that
// fails in two ways may name another failure than ParseCompactJWS would.
// Thread safety: safe for concurrent use.
base::Result<JWS> ParseCompactJWSAnyAlgorithm(std::string_view token);

// "unexpected signature algorithm %q" unless the header algorithm of `jws` is one
// of `allowed`.
base::Status CheckJWSAlgorithm(const JWS& jws, std::span<const std::string> allowed);

// Verifies the signature of `jws` with `key`. Refused without any cryptography: an
// algorithm outside the ten asymmetric ones ("unsupported signature algorithm %q"),
// a key of the wrong type, curve or size (CheckKeyForAlgorithm's errors), and a
// signature of the wrong length ("signature of %d bytes, %s needs %d").
// ES* signatures are r||s as JWS writes them; PS* accept any salt length with MGF1
// over the algorithm's hash. A bad signature: "signature verification failed".
// Thread safety: safe for concurrent use.
base::Status VerifyJWS(const JWS& jws, const keys::PublicKey& key);

// Verifies signatures with one public key, as VerifyJWS does. For each RSA and ECDSA
// algorithm it prepares an OpenSSL verification context at first use and copies it
// for every signature: preparing one (fetching the provider's implementations)
// costs about a tenth of an RSA check.
// Thread safety: safe for concurrent use.
class JWSVerifier {
 public:
  explicit JWSVerifier(keys::PublicKey key) : key_(std::move(key)) {}
  JWSVerifier(const JWSVerifier&) = delete;
  JWSVerifier& operator=(const JWSVerifier&) = delete;

  const keys::PublicKey& key() const { return key_; }
  // VerifyJWS(jws, key()), with the same errors.
  base::Status Verify(const JWS& jws) const;

 private:
  static constexpr size_t kAlgorithms = static_cast<size_t>(Algorithm::kEdDSA) + 1;

  const keys::PublicKey key_;
  // The prepared context of each algorithm; null when it could not be prepared.
  mutable std::array<std::once_flag, kAlgorithms> prepare_once_;
  mutable std::array<base::EvpMdCtxPtr, kAlgorithms> prepared_;  // written once
};

// Optional members of the protected header that SignCompactJWS writes; empty ones
// are left out.
struct JWSHeaderFields {
  std::string key_id;  // "kid"
  std::string type;    // "typ", for example "JWT"
};

// The compact serialisation of `payload` signed by `signer` with `alg`. The header
// holds "alg" and the non-empty `fields`. The signer's public key must suit `alg`
// (CheckKeyForAlgorithm); PS* need a signer that makes PSS signatures. ECDSA
// signers' DER output is converted to r||s.
// Errors: "failed to sign JWS: %w".
// Thread safety: safe for concurrent use when `signer` is.
base::Result<std::string> SignCompactJWS(const keys::Signer& signer, Algorithm alg,
                                         std::string_view payload,
                                         const JWSHeaderFields& fields = {});

}  // namespace morwick::auth
