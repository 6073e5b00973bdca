/*
 * Turns a key configuration into a fresh private key by picking the generator for its type. The
 * options run first and fill a KeyGenOptions; its PKCS#11 client then decides whether RSA and
 * ECDSA keys are made on the device or in memory.
 */
#include "keys/generate.h"

#include "base/format.h"
#include "keys/in_memory_key.h"

namespace morwick::keys {
namespace {

// Lets the generators keep their concrete key types: an error is moved through unchanged, and the
// shared_ptr is converted while still sharing the same key.
template <class T>
base::Result<std::shared_ptr<Signer>> Upcast(base::Result<std::shared_ptr<T>> key) {
  if (!key) return std::unexpected(std::move(key.error()));
  return std::shared_ptr<Signer>(std::move(*key));
}

}  // namespace

KeyGenOption WithPKCS11(PKCS11KeyGenerator* client, Cleaner* cleaner) {
  return [client, cleaner](KeyGenOptions& options) {
    options.pkcs11_client = client;
    options.cleaner = cleaner;
  };
}

base::Result<std::shared_ptr<Signer>> GeneratePrivateKey(const KeyConfig& config,
                                                         const std::vector<KeyGenOption>& options) {
  KeyGenOptions opts;
  // Options run in list order, so a later one overwrites the fields an earlier one set.
  for (const auto& option : options) option(opts);
  switch (config.KeyType()) {
    case KeyType::kRSA:
      if (opts.pkcs11_client != nullptr) {
        return Upcast(opts.pkcs11_client->GenerateRSAKey(config.RSAKeySize(), opts.cleaner));
      }
      return Upcast(GenerateRSAKey(config.RSAKeySize()));
    case KeyType::kECDSA:
      if (opts.pkcs11_client != nullptr) {
        return Upcast(opts.pkcs11_client->GenerateECKey(config.ECCurve(), opts.cleaner));
      }
      return Upcast(GenerateECKey(config.ECCurve()));
    case KeyType::kED25519:
      // Fails instead of falling back to memory, so a caller that set a client does not get a key
      // made elsewhere.
      if (opts.pkcs11_client != nullptr) return base::Fail("pkcs11 does not support ED25519");
      return Upcast(GenerateEd25519Key());
    case KeyType::kUnknown:
      break;
  }
  return base::Fail("invalid key config %s", config.String());
}

}  // namespace morwick::keys
