/*
 * Decodes and verifies signed ACME requests and external account bindings. ParseFlattened, shared
 * by both, checks the JSON form and rebuilds a compact JWS for the auth library.
 * ParseSignedRequest adds the header rules but checks no signature: the caller finds the key, from
 * the parsed "jwk" or by key_id, and passes it to VerifySignedRequest before relying on the
 * payload. VerifyExternalAccountBinding does its parsing and its MAC check in one call. Refusals
 * are mostly ACME problems, ready to be sent as the answer.
 */
#include "acme/jws_request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "acme/problem.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/strict_json.h"
#include "keys/digest.h"

namespace morwick::acme {
namespace {

// The member `name` of `object` as a base64url text; malformed otherwise.
base::Result<std::string> Part(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return base::Fail(Malformed(base::Sprintf("JWS has no string member %q", name)));
  }
  return it->get<std::string>();
}

// Returns an empty text when the member is absent, so callers can't tell absent from empty.
// ParseSignedRequest refuses an empty "url" but hands an empty nonce on in the request.
base::Result<std::string> HeaderText(const nlohmann::json& header, const char* name) {
  auto it = header.find(name);
  if (it == header.end()) return std::string();
  if (!it->is_string()) {
    return base::Fail(Malformed(base::Sprintf("protected header %q is not a string", name)));
  }
  return it->get<std::string>();
}

// Reads a flattened JWS object into the parts of a compact one.
base::Result<auth::JWS> ParseFlattened(const nlohmann::json& object, bool any_algorithm) {
  if (!object.is_object()) return base::Fail(Malformed("request body is not a JSON object"));
  if (object.contains("header")) {
    return base::Fail(Malformed("JWS unprotected header is not allowed"));
  }
  if (object.contains("signatures")) {
    return base::Fail(Malformed("JWS general serialization is not allowed"));
  }
  auto protected_part = Part(object, "protected");
  if (!protected_part) return base::Fail(protected_part.error());
  auto payload = Part(object, "payload");
  if (!payload) return base::Fail(payload.error());
  auto signature = Part(object, "signature");
  if (!signature) return base::Fail(signature.error());
  // The parts are joined as sent, because the signature covers the encoded text and not the
  // decoded values. An empty payload gives two adjacent dots, as in "eyJ..c2ln".
  const std::string compact = *protected_part + "." + *payload + "." + *signature;
  auto jws = auth::ParseCompactJWSAnyAlgorithm(compact);
  if (!jws) return base::Fail(Malformed(base::Sprintf("invalid JWS: %s", jws.error())));
  // Account requests are held to the asymmetric algorithms here. A binding is signed with HS256,
  // which is not among them, so its caller passes true and checks the algorithm itself.
  if (!any_algorithm) {
    if (auto allowed = auth::CheckJWSAlgorithm(*jws, AccountKeyAlgorithms()); !allowed) {
      return base::Fail(
          NewProblem(problems::kBadSignatureAlgorithm, 400,
                     base::Sprintf("%s; accepted: ES256 ES384 RS256 EdDSA", allowed.error())));
    }
  }
  if (jws->signature.empty()) return base::Fail(Malformed("JWS has an empty signature"));
  return jws;
}

}  // namespace

std::span<const std::string> AccountKeyAlgorithms() {
  // The array is static because the returned span only points at it and must stay valid after the
  // call.
  static const std::string kAlgorithms[] = {"ES256", "ES384", "RS256", "EdDSA"};
  return kAlgorithms;
}

base::Result<SignedRequest> ParseSignedRequest(std::string_view body) {
  // A body of exactly 65536 bytes passes; one of 65537 gets 413.
  if (body.size() > kMaxRequestBodySize) {
    return base::Fail(NewProblem(problems::kMalformed, 413,
                                 base::Sprintf("request body of %d bytes exceeds %d bytes",
                                               body.size(), kMaxRequestBodySize)));
  }
  auto object = base::ParseStrictJSON(body);
  if (!object) {
    return base::Fail(Malformed(base::Sprintf("request body is not JSON: %s", object.error())));
  }
  auto jws = ParseFlattened(*object, /*any_algorithm=*/false);
  if (!jws) return base::Fail(jws.error());
  SignedRequest request;
  request.jws = std::move(*jws);
  // Refers to the header inside `request`, since `jws` has been moved from by now.
  const nlohmann::json& header = request.jws.header;
  auto nonce = HeaderText(header, "nonce");
  if (!nonce) return base::Fail(nonce.error());
  auto url = HeaderText(header, "url");
  if (!url) return base::Fail(url.error());
  if (url->empty()) return base::Fail(Malformed("protected header has no \"url\""));
  request.nonce = std::move(*nonce);
  request.url = std::move(*url);
  request.key_id = request.jws.key_id;
  const auto jwk = header.find("jwk");
  // An empty key_id counts as no "kid". Together the next two checks leave exactly one way to find
  // the key, so a request can't name an account and bring a different key along.
  if (jwk != header.end() && !request.key_id.empty()) {
    return base::Fail(Malformed("protected header has both \"jwk\" and \"kid\""));
  }
  if (jwk == header.end() && request.key_id.empty()) {
    return base::Fail(Malformed("protected header has neither \"jwk\" nor \"kid\""));
  }
  if (jwk != header.end()) {
    if (!jwk->is_object())
      return base::Fail(Malformed("protected header \"jwk\" is not an object"));
    auto key = auth::ParseJWK(*jwk);
    if (!key) {
      return base::Fail(NewProblem(problems::kBadPublicKey, 400,
                                   base::Sprintf("invalid \"jwk\": %s", key.error())));
    }
    // An "oct" key is a shared secret that parses as a JWK but has no public half to verify with.
    if (key->key_type() == "oct") {
      return base::Fail(NewProblem(problems::kBadPublicKey, 400,
                                   "a symmetric \"jwk\" is not a "
                                   "public key"));
    }
    request.key = std::move(*key);
    request.key_json = *jwk;
  }
  return request;
}

// The algorithm name comes from the header, which the sender writes, so its fit with the key is
// checked before the signature is. Success says nothing about the nonce or the URL; the caller
// compares those.
base::Status VerifySignedRequest(const SignedRequest& request, const keys::PublicKey& key) {
  const auto alg = auth::AlgorithmFromName(request.jws.algorithm);
  if (!alg) return base::Fail(NewProblem(problems::kBadSignatureAlgorithm, 400, "unknown \"alg\""));
  if (auto suits = auth::CheckKeyForAlgorithm(key, *alg); !suits) {
    return base::Fail(Malformed(base::Sprintf("JWS verification error: %s", suits.error())));
  }
  if (auto verified = auth::VerifyJWS(request.jws, key); !verified) {
    return base::Fail(Malformed(base::Sprintf("JWS verification error: %s", verified.error())));
  }
  return base::Ok();
}

base::Result<std::string> CanonicalJWK(const keys::PublicKey& key) {
  auto jwk = auth::PublicJWK(key);
  if (!jwk) return base::Fail(jwk.error());
  // The members RFC 7638 names, in lexicographic order (nlohmann::json sorts keys).
  nlohmann::json canonical = nlohmann::json::object();
  // An RSA key keeps e, kty and n; an elliptic-curve key keeps crv, kty, x and y. Thumbprint
  // hashes the exact bytes of the dump, so another member or any added whitespace would change the
  // thumbprint of existing keys.
  for (const char* member : {"crv", "e", "kty", "n", "x", "y"}) {
    if (jwk->contains(member)) canonical[member] = (*jwk)[member];
  }
  return canonical.dump();
}

base::Result<std::string> Thumbprint(const keys::PublicKey& key) {
  auto canonical = CanonicalJWK(key);
  if (!canonical) return base::Fail(canonical.error());
  // The 32 bytes of SHA-256 become 43 base64url characters without padding.
  return base::Base64Encode(keys::SHA256Bytes(*canonical), base::kRawUrlBase64);
}

base::Result<nlohmann::json> PayloadObject(const SignedRequest& request) {
  auto payload = base::ParseStrictJSON(request.jws.payload);
  if (!payload || !payload->is_object()) {
    // The message tells the two failures apart: a payload of [] ends in "a JSON array", while text
    // that doesn't parse ends in the parser's error.
    return base::Fail(Malformed(base::Sprintf(
        "request payload is not a JSON object: %s",
        payload ? std::string("a JSON ") + payload->type_name() : payload.error().message())));
  }
  return payload;
}

// Checks run from the header to the secret, then the MAC, and the payload is parsed only once the
// MAC has matched. `*key_id` is written last, so a refusal leaves the caller's value untouched.
base::Status VerifyExternalAccountBinding(
    const nlohmann::json& binding, std::string_view url, const keys::PublicKey& account_key,
    const std::function<std::optional<std::vector<uint8_t>>(std::string_view)>& hmac_key_for,
    std::string* key_id) {
  auto jws = ParseFlattened(binding, /*any_algorithm=*/true);
  if (!jws) {
    return base::Fail(Malformed(base::Sprintf("externalAccountBinding: %s", jws.error())));
  }
  if (jws->algorithm != "HS256") {
    return base::Fail(
        NewProblem(problems::kBadSignatureAlgorithm, 400, "externalAccountBinding must use HS256"));
  }
  if (jws->key_id.empty()) return base::Fail(Malformed("externalAccountBinding has no \"kid\""));
  if (jws->header.contains("nonce")) {
    return base::Fail(Malformed("externalAccountBinding must not carry a nonce"));
  }
  auto bound_url = HeaderText(jws->header, "url");
  if (!bound_url) return base::Fail(bound_url.error());
  // The comparison is of exact text: a trailing slash or another letter case is refused. It ties
  // the binding to this one endpoint.
  if (*bound_url != url) {
    return base::Fail(Unauthorized("externalAccountBinding \"url\" is not the newAccount URL"));
  }
  std::optional<std::vector<uint8_t>> secret = hmac_key_for(jws->key_id);
  if (!secret) {
    return base::Fail(Unauthorized(base::Sprintf("unknown external account %q", jws->key_id)));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  const bool computed = HMAC(EVP_sha256(), secret->data(), static_cast<int>(secret->size()),
                             reinterpret_cast<const unsigned char*>(jws->signing_input.data()),
                             jws->signing_input.size(), mac, &mac_size) != nullptr;
  // Wiped before the result is looked at, so that the failure return below leaves no copy of the
  // secret in this buffer either.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!computed) return base::Fail("failed to compute the binding's MAC");
  // The sizes are compared first because CRYPTO_memcmp reads mac_size bytes from both sides; for
  // HS256 that is 32. The result is kept in `match` so that the MAC can be wiped before either
  // return.
  const bool match =
      jws->signature.size() == mac_size && CRYPTO_memcmp(jws->signature.data(), mac, mac_size) == 0;
  OPENSSL_cleanse(mac, sizeof(mac));
  if (!match) return base::Fail(Unauthorized("externalAccountBinding MAC does not match"));
  auto bound = base::ParseStrictJSON(jws->payload);
  if (!bound || !bound->is_object()) {
    return base::Fail(Malformed("externalAccountBinding payload is not a JWK"));
  }
  auto bound_key = auth::ParseJWK(*bound);
  // Parsed keys are compared rather than JSON text, so member order and whitespace in the payload
  // don't matter.
  if (!bound_key || !bound_key->public_key().Equal(account_key)) {
    return base::Fail(NewProblem(problems::kBadPublicKey, 400,
                                 "externalAccountBinding names another key than the account's"));
  }
  *key_id = jws->key_id;
  return base::Ok();
}

}  // namespace morwick::acme
