// The private-key signer that every certificate, CSR and token signature goes
// through: a public key plus "sign this digest". Keys in memory and keys on a
// PKCS#11 device both implement it, so nothing that signs needs the private key
// itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"
#include "keys/public_key.h"

namespace morwick::keys {

struct SignerOpts {
  // The hash function that made the digest. kNone means that `Sign` receives the
  // whole message instead of a digest (Ed25519 signs messages, not digests).
  Hash hash = Hash::kNone;
  // RSA only: RSASSA-PSS instead of PKCS#1 v1.5, with MGF1 over `hash` and a salt
  // as long as the digest. Signers that cannot make PSS signatures refuse.
  bool pss = false;
};

// A private key that can sign.
// Signatures are encoded as X.509 expects them: RSA PKCS#1 v1.5 (DigestInfo with
// the named hash) or PSS when asked, ECDSA as a DER SEQUENCE of r and s, Ed25519 as 64 raw bytes.
// Thread safety: implementations are safe for concurrent use.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKey Public() const = 0;
  // Signs `digest` (or, with opts.hash == kNone, the whole message). Randomness
  // comes from the system's secure random source.
  virtual base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                                  const SignerOpts& opts) const = 0;
};

// The identifier (CKA_ID) of a key pair on a PKCS#11 device.
class PKCS11KeyPairID {
 public:
  PKCS11KeyPairID() = default;
  explicit PKCS11KeyPairID(std::string id) : id_(std::move(id)) {}
  const std::string& String() const { return id_; }
  friend bool operator==(const PKCS11KeyPairID&, const PKCS11KeyPairID&) = default;

 private:
  std::string id_;
};

// A signer whose key pair lives on a PKCS#11 device. Keys generated in memory do
// not implement it.
class SignerWithPKCS11KeyPairID : public Signer {
 public:
  virtual keys::PKCS11KeyPairID PKCS11KeyPairID() const = 0;
};

// A signer that holds resources outside the process and decides, through
// ownership, who destroys them.
class CleanableSigner : public SignerWithPKCS11KeyPairID {
 public:
  // Someone now owns this key; automatic clean-up must leave it alone. Irreversible.
  virtual void BecomeOwner() = 0;
  // Destroys whatever the key holds outside the process.
  virtual base::Status Cleanup() = 0;
};

}  // namespace morwick::keys
