// The seam through which key generation reaches a PKCS#11 device: the PKCS#11
// client implements it, tests use fakes.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "keys/cleaner.h"
#include "keys/key_config.h"
#include "keys/signer.h"

namespace morwick::keys {

// Generates key pairs on a device. Each new pair registers its destruction on
// `cleaner` (which must outlive the call) and is destroyed when the Cleaner runs
// unless someone became its owner first.
// Thread safety: implementations are safe for concurrent use.
class PKCS11KeyGenerator {
 public:
  virtual ~PKCS11KeyGenerator() = default;
  virtual base::Result<std::shared_ptr<CleanableSigner>> GenerateRSAKey(uint16_t bits,
                                                                        Cleaner* cleaner) = 0;
  virtual base::Result<std::shared_ptr<CleanableSigner>> GenerateECKey(Curve curve,
                                                                       Cleaner* cleaner) = 0;
};

}  // namespace morwick::keys
