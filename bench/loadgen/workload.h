// What every request of a run carries: one CSR made at start, and the bearer token,
// minted once per run or afresh for every request.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "keys/public_key.h"
#include "keys/signer.h"

namespace morwick::loadgen {

struct CSR {
  std::string pem;
  keys::PublicKey public_key;
};

// A PEM certificate signing request for a new P-256 key with the common name `cn`.
base::Result<CSR> MakeCSR(const std::string& cn);

struct TokenOptions {
  std::string key_file;  // PEM private key that signs the tokens (ES256, RS256, EdDSA)
  std::string key_id;    // header "kid"
  std::string issuer, subject, audience;
  bool per_request = false;
};

// Thread safety: Token is safe for concurrent use.
class TokenSource {
 public:
  // No tokens: Token() is empty.
  TokenSource() = default;
  static base::Result<TokenSource> New(const TokenOptions& options);

  // The token of the run, or a new one with its own "jti" when minted per request.
  // Empty when no key was given.
  std::string Token() const;

 private:
  base::Result<std::string> Mint() const;

  TokenOptions options_;
  std::shared_ptr<keys::Signer> key_;
  std::string fixed_;
};

}  // namespace morwick::loadgen
