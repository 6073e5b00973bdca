// Private keys that live on a PKCS#11 token and sign through the session.
#pragma once

#include <memory>

#include "base/error.h"
#include "keys/pkcs11_session_with_reinitialise.h"
#include "keys/public_key.h"
#include "keys/signer.h"

namespace morwick::keys {

// The two objects of a key pair on the token and its public key read back.
struct KeyPair {
  std::shared_ptr<PKCS11SessionWithReinitialise> pk11_session;
  RObjectHandle private_key_handle;
  RObjectHandle public_key_handle;
  PublicKey public_key;

  // Destroys the private object, then the public object, both even when the first
  // fails. Errors (joined): "failed to delete private key for handle %s: %w.",
  // "failed to delete public key for handle %s: %w.".
  base::Status Cleanup() const;
};

// Common part of the RSA and ECDSA keys.
// Thread safety: immutable after construction; Sign may run concurrently.
class PKCS11PrivateKey : public SignerWithPKCS11KeyPairID {
 public:
  explicit PKCS11PrivateKey(KeyPair pair) : pair_(std::move(pair)) {}
  PublicKey Public() const override { return pair_.public_key; }
  keys::PKCS11KeyPairID PKCS11KeyPairID() const override { return pair_.private_key_handle.id; }
  base::Status Cleanup() const { return pair_.Cleanup(); }

 protected:
  const KeyPair pair_;
};

// Signs PKCS#1 v1.5 (CKM_RSA_PKCS over DigestInfo prefix and digest), whatever the
// options ask beyond the hash. Error: "unsupported hash algorithm" without a known hash.
class RSAPrivateKey final : public PKCS11PrivateKey {
 public:
  using PKCS11PrivateKey::PKCS11PrivateKey;
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const SignerOpts& opts) const override;
};

// Signs the digest with CKM_ECDSA and returns the DER SEQUENCE of r and s.
class ECPrivateKey final : public PKCS11PrivateKey {
 public:
  using PKCS11PrivateKey::PKCS11PrivateKey;
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const SignerOpts& opts) const override;
};

}  // namespace morwick::keys
