/*
 * Prepares what the requests send: a CSR for a freshly generated key and signed JWT bearer tokens.
 * TokenSource::New loads the signing key and, unless tokens are minted per request, mints one that
 * Token then returns each time. Otherwise Token calls Mint for each call, whose only shared
 * mutable state is an atomic serial.
 */
#include "loadgen/workload.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/jws.h"
#include "base/format.h"
#include "keys/in_memory_key.h"
#include "pki/certificate_request.h"
#include "pki/files.h"
#include "pki/pem.h"

namespace morwick::loadgen {

base::Result<CSR> MakeCSR(const std::string& cn) {
  auto key = keys::GenerateECKey(keys::Curve::kP256);
  if (!key) return base::Fail("while generating the CSR's key: %w", key.error());
  pki::CertificateRequestTemplate tmpl;
  tmpl.subject.common_name = cn;
  tmpl.signature_algorithm = keys::X509SignatureAlgorithm::kECDSAWithSHA256;
  auto der = pki::CreateCertificateRequest(tmpl, **key);
  if (!der) return base::Fail("while creating the CSR: %w", der.error());
  // The private key has done its work once the CSR is signed. The public half is handed out for
  // comparison with the issued certificates.
  return CSR{pki::EncodePem("CERTIFICATE REQUEST", *der), (*key)->Public()};
}

base::Result<TokenSource> TokenSource::New(const TokenOptions& options) {
  TokenSource source;
  source.options_ = options;
  auto key = pki::ParsePrivateKeyFile(options.key_file);
  if (!key) return base::Fail("while reading the token key: %w", key.error());
  source.key_ = *key;
  if (!options.per_request) {
    // Minting here reports an unusable key before any request is sent.
    auto token = source.Mint();
    if (!token) return base::Fail(token.error());
    source.fixed_ = *token;
  }
  return source;
}

std::string TokenSource::Token() const {
  if (!key_ || !options_.per_request) return fixed_;
  auto token = Mint();
  // A failed mint yields an empty token and no error, so the caller sees the same value as from a
  // source without a key.
  return token ? *token : std::string();
}

base::Result<std::string> TokenSource::Mint() const {
  // Shared by every TokenSource in the process, so no two tokens of one process get the same
  // "jti". It begins at 1 again in the next process.
  static std::atomic<uint64_t> serial{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Times are whole seconds since the epoch. The lifetime is 3600 s from minting, which for a
  // fixed token means from New and not from its use.
  nlohmann::json claims = {{"iss", options_.issuer},
                           {"sub", options_.subject},
                           {"aud", options_.audience},
                           {"iat", now},
                           {"nbf", now},
                           {"exp", now + 3600},
                           {"jti", std::to_string(++serial)}};
  auto alg = auth::SigningAlgorithmForKey(key_->Public());
  if (!alg) return base::Fail("while choosing the token's algorithm: %w", alg.error());
  return auth::SignCompactJWS(*key_, *alg, claims.dump(), {options_.key_id, "JWT"});
}

}  // namespace morwick::loadgen
