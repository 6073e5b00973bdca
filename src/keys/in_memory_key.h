// Private keys held in process memory (RSA, ECDSA on the three NIST curves, Ed25519).
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "base/error.h"
#include "base/openssl.h"
#include "keys/key_config.h"
#include "keys/signer.h"

namespace morwick::keys {

// A private key in memory. OpenSSL cleanses the key material when the last
// reference goes away.
// Thread safety: immutable after construction; Sign may run concurrently.
class InMemoryKey final : public Signer {
 public:
  // Adopts `pkey`, which must hold an RSA key, an ECDSA key on P-256, P-384 or
  // P-521, or an Ed25519 key, each with its private half. Errors: "invalid key type",
  // "unsupported elliptic curve", "invalid key: %s" (OpenSSL cannot sign with it).
  static base::Result<std::shared_ptr<InMemoryKey>> Adopt(base::EvpPkeyPtr pkey);

  PublicKey Public() const override { return public_; }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const SignerOpts& opts) const override;

  keys::KeyType KeyType() const { return type_; }
  // The OpenSSL key, private half included; for encoders only.
  EVP_PKEY* pkey() const { return public_.pkey(); }

 private:
  InMemoryKey(PublicKey key, keys::KeyType type, base::EvpPkeyCtxPtr prepared)
      : public_(std::move(key)), type_(type), prepared_(std::move(prepared)) {}

  PublicKey public_;  // shares the OpenSSL object that holds the private half
  keys::KeyType type_;
  // RSA and ECDSA: a context initialised for signing with the key, which each
  // signature copies (setting one up costs a tenth of an ECDSA signature). Never
  // used directly, so copies may be taken concurrently. Null for Ed25519.
  base::EvpPkeyCtxPtr prepared_;
};

// Generate keys in memory from the system's secure random source.
base::Result<std::shared_ptr<InMemoryKey>> GenerateRSAKey(unsigned bits);
base::Result<std::shared_ptr<InMemoryKey>> GenerateECKey(Curve curve);
base::Result<std::shared_ptr<InMemoryKey>> GenerateEd25519Key();

}  // namespace morwick::keys
