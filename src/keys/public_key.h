// A public key: RSA, ECDSA on P-256/P-384/P-521, or Ed25519 (other kinds can be
// held when read from certificates, and report PublicKeyAlgorithm::kUnknown or kDSA).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"

namespace morwick::keys {

// Thread safety: immutable; copies share the key and are safe to use concurrently.
// Only public operations are exposed, even when the underlying OpenSSL key also
// holds the private half (a key generated in memory shares one object).
class PublicKey {
 public:
  // An absent key.
  PublicKey() = default;
  // Takes one reference of `pkey` (the caller's reference is consumed).
  explicit PublicKey(EVP_PKEY* pkey);
  // Shares `pkey` (takes a new reference).
  static PublicKey Share(EVP_PKEY* pkey);
  // Shares `pkey` whose public value is known as `encoded` (the uncompressed point of
  // an ECDSA key as a request carried it), so that writing the key again takes these
  // bytes instead of converting the point back. Empty `encoded` is Share.
  // REQUIRES: `encoded` is the encoded public value of `pkey`.
  static PublicKey ShareWithEncoded(EVP_PKEY* pkey, std::span<const uint8_t> encoded);
  // This key with its public value read out once (the uncompressed or compressed point
  // of an ECDSA key, as OpenSSL holds it), for keys that are written into many
  // certificates; other kinds of key, and keys whose value is known, as they are.
  PublicKey WithEncoded() const;

  explicit operator bool() const { return pkey_ != nullptr; }

  PublicKeyAlgorithm Algorithm() const;
  // RSA: modulus bits; ECDSA: the curve's bit size; otherwise 0.
  int Bits() const;
  // The curve of an ECDSA key; kNone otherwise.
  keys::Curve Curve() const;
  // A short name of the key's kind for messages ("RSA", "EC", "ED25519", "DSA", ...).
  std::string TypeName() const;

  // True when both are present and hold the same key (same kind and same public value).
  bool Equal(const PublicKey& other) const;

  // A handle of the OpenSSL object that does not keep it alive, and whether this key
  // shares the object of `handle` (is a copy of the key it was taken from): for
  // remembering a key that has been checked without holding on to it.
  std::weak_ptr<EVP_PKEY> Handle() const { return pkey_; }
  bool Is(const std::weak_ptr<EVP_PKEY>& handle) const {
    return pkey_ && !handle.owner_before(pkey_) && !pkey_.owner_before(handle);
  }

  // The public value given to ShareWithEncoded or read by WithEncoded; empty otherwise.
  std::span<const uint8_t> KnownEncoded() const;

  // The PKIX SubjectPublicKeyInfo DER; empty on failure.
  std::vector<uint8_t> Der() const;

  // The OpenSSL object; valid as long as this PublicKey (or a copy) lives. Do not
  // use it for private-key operations.
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<const std::vector<uint8_t>> encoded_;  // absent unless given
};

}  // namespace morwick::keys
