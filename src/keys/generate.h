// GeneratePrivateKey: a new private key of a key configuration, in memory or,
// with WithPKCS11, on a PKCS#11 device.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "keys/cleaner.h"
#include "keys/key_config.h"
#include "keys/pkcs11_key_generator.h"
#include "keys/signer.h"

namespace morwick::keys {

// Non-owning references; both must outlive the GeneratePrivateKey call.
struct KeyGenOptions {
  PKCS11KeyGenerator* pkcs11_client = nullptr;
  Cleaner* cleaner = nullptr;
};

using KeyGenOption = std::function<void(KeyGenOptions&)>;

// Generate on `client`, registering clean-ups on `cleaner`.
KeyGenOption WithPKCS11(PKCS11KeyGenerator* client, Cleaner* cleaner);

// RSA and ECDSA keys go to the PKCS#11 client when one is given (the result is then a
// CleanableSigner), otherwise they are made in memory, as are Ed25519 keys.
// Errors: "pkcs11 does not support ED25519", "invalid key config %s"; errors of the
// generator are returned unchanged.
base::Result<std::shared_ptr<Signer>> GeneratePrivateKey(
    const KeyConfig& config, const std::vector<KeyGenOption>& options = {});

}  // namespace morwick::keys
