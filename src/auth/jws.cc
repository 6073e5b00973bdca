/*
 * Parses, verifies and signs compact JWS tokens. Parse splits the text, reads the header and keeps
 * the exact signed text in signing_input, which verification later feeds to OpenSSL. VerifyJWS and
 * JWSVerifier::Verify share one path: CheckSignature tests algorithm, key and length, InitVerify
 * sets up a context and Finish checks the signature; the class differs by keeping prepared
 * contexts for RSA and ECDSA and copying them. SignCompactJWS builds the same signed text and
 * passes it, or its digest, to the signer. ECDSA signatures change form at the border, r||s in
 * tokens and DER outside them.
 */
#include "auth/jws.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <array>

#include "auth/ecdsa_signature.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/openssl.h"
#include "base/strict_json.h"
#include "keys/digest.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;

// The characters of a compact serialisation: the base64url alphabet and ".".
constexpr std::array<bool, 256> kCompactChars = [] {
  // Entries from 128 up stay false, so non-ASCII bytes are refused. So are "=", "+" and "/", which
  // rules out padding and the standard base64 alphabet.
  std::array<bool, 256> table{};
  for (unsigned char c = 0; c < 128; ++c) {
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
  }
  return table;
}();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative index.
bool IsCompactChar(char c) { return kCompactChars[static_cast<unsigned char>(c)]; }

std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The byte length of one ECDSA coordinate for the curve of `alg`.
size_t CoordinateSize(keys::Curve curve) { return (keys::CurveBits(curve) + 7) / 8; }

// The signature length that `alg` produces with `key` (already checked to suit it).
size_t SignatureSize(const AlgorithmTraits& traits, const keys::PublicKey& key) {
  switch (traits.key_algorithm) {
    case keys::PublicKeyAlgorithm::kECDSA:
      // r and s have equal length: 2 * 32 = 64 bytes for ES256 and 2 * 66 = 132 for ES512.
      return 2 * CoordinateSize(traits.curve);
    case keys::PublicKeyAlgorithm::kEd25519:
      return 64;
    default:
      // An RSA signature is as long as the modulus, for example 256 bytes for a 2048-bit key.
      return static_cast<size_t>(EVP_PKEY_get_size(key.pkey()));
  }
}

// Reads the members of `header` into `jws`; with `allowed` set, refuses another "alg".
base::Status CheckHeader(const json& header, const std::span<const std::string>* allowed,
                         JWS& jws) {
  if (!header.is_object()) return base::Fail("invalid header: not a JSON object");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return base::Fail("header has no \"alg\"");
  jws.algorithm = alg->get<std::string>();
  if (allowed != nullptr) {
    // The check reads jws.algorithm, which must be set by now. It runs before "kid" and "crit" are
    // looked at, so a refused algorithm is the error reported even when those are bad too.
    if (auto ok = CheckJWSAlgorithm(jws, *allowed); !ok) return ok;
  }
  if (auto kid = header.find("kid"); kid != header.end()) {
    if (!kid->is_string()) return base::Fail("header \"kid\" is not a string");
    jws.key_id = kid->get<std::string>();
  }
  // No extension is understood, so every critical one must be refused.
  if (auto crit = header.find("crit"); crit != header.end()) {
    return base::Fail("unsupported critical header parameters %s", crit->dump());
  }
  return base::Ok();
}

// Tests the whole text first, then the header, and decodes payload and signature only once the
// header is accepted. A null `allowed` skips the algorithm list, leaving that check to the caller.
base::Result<JWS> Parse(std::string_view token, const std::span<const std::string>* allowed) {
  if (token.size() > kMaxCompactJWSSize) {
    return base::Fail("token of %d bytes exceeds the limit of %d bytes",
                      static_cast<int64_t>(token.size()), static_cast<int64_t>(kMaxCompactJWSSize));
  }
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the header is substr(0, 1),
  // the payload substr(2, 1), the signature substr(4) and the signed text "a.b".
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail("compact JWS must have three parts separated by \".\"");
  }
  if (!std::all_of(token.begin(), token.end(), IsCompactChar)) {
    return base::Fail("invalid character in compact JWS");
  }
  JWS jws;
  auto header_bytes = base::Base64Decode(token.substr(0, first), base::kRawUrlBase64);
  if (!header_bytes) return base::Fail("invalid header encoding: %w", header_bytes.error());
  auto header = base::ParseStrictJSON(AsText(*header_bytes));
  if (!header) return base::Fail("invalid header: %w", header.error());
  if (auto ok = CheckHeader(*header, allowed, jws); !ok) return base::Fail(ok.error());
  jws.header = std::move(*header);

  auto payload =
      base::Base64Decode(token.substr(first + 1, second - first - 1), base::kRawUrlBase64);
  if (!payload) return base::Fail("invalid payload encoding: %w", payload.error());
  jws.payload.assign(AsText(*payload));
  auto signature = base::Base64Decode(token.substr(second + 1), base::kRawUrlBase64);
  if (!signature) return base::Fail("invalid signature encoding: %w", signature.error());
  jws.signature = std::move(*signature);
  // Copied from the received text, not rebuilt from the parsed header: writing the JSON again
  // could change spacing or member order, and the signature covers the exact bytes.
  jws.signing_input.assign(token.substr(0, second));
  return jws;
}

}  // namespace

base::Status CheckJWSAlgorithm(const JWS& jws, std::span<const std::string> allowed) {
  if (std::find(allowed.begin(), allowed.end(), jws.algorithm) == allowed.end()) {
    return base::Fail("unexpected signature algorithm %q", jws.algorithm);
  }
  return base::Ok();
}

base::Result<JWS> ParseCompactJWS(std::string_view token,
                                  std::span<const std::string> allowed_algorithms) {
  return Parse(token, &allowed_algorithms);
}

base::Result<JWS> ParseCompactJWSAnyAlgorithm(std::string_view token) {
  return Parse(token, nullptr);
}

namespace {

// The checks that need no cryptography; the signature as OpenSSL verifies it (ECDSA
// converted to DER) in `der` or, when no conversion is needed, left to the caller.
base::Result<AlgorithmTraits> CheckSignature(const JWS& jws, const keys::PublicKey& key,
                                             Algorithm* alg, std::vector<uint8_t>* der) {
  const std::optional<Algorithm> found = AlgorithmFromName(jws.algorithm);
  if (!found) return base::Fail("unsupported signature algorithm %q", jws.algorithm);
  *alg = *found;
  // Must precede SignatureSize, which asks the OpenSSL key for its size and relies on the key
  // suiting the algorithm.
  if (auto ok = CheckKeyForAlgorithm(key, *alg); !ok) return std::unexpected(ok.error());
  const AlgorithmTraits traits = TraitsOf(*alg);
  const size_t want = SignatureSize(traits, key);
  if (jws.signature.size() != want) {
    return base::Fail("signature of %d bytes, %s needs %d",
                      static_cast<int64_t>(jws.signature.size()), jws.algorithm,
                      static_cast<int64_t>(want));
  }
  if (traits.key_algorithm == keys::PublicKeyAlgorithm::kECDSA) {
    // OpenSSL reads ECDSA signatures as DER, not as r||s. For other algorithms `der` stays empty,
    // which callers take to mean that jws.signature is used as it is.
    auto converted = EcdsaRawToDer(jws.signature);
    if (!converted) return base::Fail(converted.error());
    *der = std::move(*converted);
  }
  return traits;
}

// Prepares `ctx` to verify signatures of `traits` with `key`.
bool InitVerify(EVP_MD_CTX* ctx, const AlgorithmTraits& traits, const keys::PublicKey& key) {
  const EVP_MD* md = keys::HashMd(traits.hash);
  // Set by EVP_DigestVerifyInit and owned by `ctx`, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.pkey()) == 1;
  if (ok && traits.pss) {
    // MGF1 gets the same hash as the message, and the automatic setting recovers the salt length
    // from the signature itself.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  return ok;
}

// Verifies with `ctx`, prepared by InitVerify.
base::Status Finish(EVP_MD_CTX* ctx, bool prepared, const JWS& jws,
                    std::span<const uint8_t> signature) {
  const std::span<const uint8_t> input = AsBytes(jws.signing_input);
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value for
  // other errors, so only 1 counts as success.
  if (!prepared || EVP_DigestVerify(ctx, signature.data(), signature.size(), input.data(),
                                    input.size()) != 1) {
    // Drops what the failed call queued, so that it does not turn up in the error text of a later,
    // unrelated OpenSSL failure on this thread.
    base::ClearOpenSSLErrors();
    return base::Fail("signature verification failed");
  }
  return base::Ok();
}

}  // namespace

base::Status VerifyJWS(const JWS& jws, const keys::PublicKey& key) {
  Algorithm alg;
  std::vector<uint8_t> der;
  auto traits = CheckSignature(jws, key, &alg, &der);
  if (!traits) return std::unexpected(traits.error());
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  const bool prepared = InitVerify(ctx.get(), *traits, key);
  // Both vectors outlive the call, so the span passed on stays valid whichever is chosen.
  return Finish(ctx.get(), prepared, jws, der.empty() ? jws.signature : der);
}

base::Status JWSVerifier::Verify(const JWS& jws) const {
  Algorithm alg;
  std::vector<uint8_t> der;
  auto traits = CheckSignature(jws, key_, &alg, &der);
  if (!traits) return std::unexpected(traits.error());
  const std::span<const uint8_t> signature = der.empty() ? jws.signature : der;
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // EdDSA verifies in one shot, without a context worth keeping.
  if (traits->key_algorithm == keys::PublicKeyAlgorithm::kEd25519) {
    return Finish(ctx.get(), InitVerify(ctx.get(), *traits, key_), jws, signature);
  }
  const size_t index = static_cast<size_t>(alg);
  // Concurrent first calls for one algorithm wait until a single thread has stored the context,
  // and later calls only read it. The traits captured depend on `alg` alone, so it does not matter
  // whose call does the work. A failed preparation leaves the slot null and is not repeated.
  std::call_once(prepare_once_[index], [&] {
    base::EvpMdCtxPtr prepared(EVP_MD_CTX_new());
    if (InitVerify(prepared.get(), *traits, key_)) prepared_[index] = std::move(prepared);
    base::ClearOpenSSLErrors();
  });
  // Verification changes the state of a context, so each call works on its own copy and the shared
  // one stays as prepared. An empty slot makes `copied` false, and Finish reports that as a failed
  // verification.
  const bool copied =
      prepared_[index] && ctx && EVP_MD_CTX_copy_ex(ctx.get(), prepared_[index].get()) == 1;
  return Finish(ctx.get(), copied, jws, signature);
}

base::Result<std::string> SignCompactJWS(const keys::Signer& signer, Algorithm alg,
                                         std::string_view payload, const JWSHeaderFields& fields) {
  const keys::PublicKey key = signer.Public();
  if (auto ok = CheckKeyForAlgorithm(key, alg); !ok) {
    return base::Fail("failed to sign JWS: %w", ok.error());
  }
  json header = {{"alg", AlgorithmName(alg)}};
  if (!fields.key_id.empty()) header["kid"] = fields.key_id;
  if (!fields.type.empty()) header["typ"] = fields.type;
  // At this point `token` is exactly the signing input. The signature must be computed before
  // anything more is appended.
  std::string token = base::Base64Encode(header.dump(), base::kRawUrlBase64) + "." +
                      base::Base64Encode(payload, base::kRawUrlBase64);

  const AlgorithmTraits traits = TraitsOf(alg);
  base::Result<std::vector<uint8_t>> signature;
  // EdDSA hashes internally and gets the whole text; the other algorithms get a digest made here,
  // together with the hash and padding choice that the signer needs.
  if (traits.hash == keys::Hash::kNone) {
    signature = signer.Sign(AsBytes(token), keys::SignerOpts{keys::Hash::kNone});
  } else {
    auto digest = keys::Digest(traits.hash, AsBytes(token));
    if (!digest) return base::Fail("failed to sign JWS: %w", digest.error());
    signature = signer.Sign(*digest, keys::SignerOpts{traits.hash, traits.pss});
  }
  if (signature && traits.key_algorithm == keys::PublicKeyAlgorithm::kECDSA) {
    // Each number is brought to the fixed width of the curve, giving 64 bytes for ES256, the
    // length that CheckSignature expects. A failed conversion replaces the result and is reported
    // by the same test as a failed signing.
    signature = EcdsaDerToRaw(*signature, CoordinateSize(traits.curve));
  }
  if (!signature) return base::Fail("failed to sign JWS: %w", signature.error());
  token += "." + base::Base64Encode(*signature, base::kRawUrlBase64);
  return token;
}

}  // namespace morwick::auth
