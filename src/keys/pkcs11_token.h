// An initialised PKCS#11 module and the slot chosen on it: what every session of the
// process shares.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "keys/pkcs11.h"
#include "keys/pkcs11_module.h"
#include "log/logger.h"

namespace morwick::keys {

// Thread safety: functions() and MaxSessions() may be used concurrently; Finalize
// REQUIRES that no other call through functions() runs or follows (every session
// on the token closed first).
class PKCS11Token {
 public:
  // Loads the module, initialises it and selects the slot. A module that answers
  // C_Initialize with CKR_CRYPTOKI_ALREADY_INITIALIZED is initialised (a C_Finalize
  // that failed can leave it so) and is used as it is. Errors: "failed to create
  // pkcs11 client due to an unknown error during initialization; this is likely to be
  // an issue with the supplied client at path %q", "failed to init driver %q: %w",
  // "failed to select slot: %w". On failure the module is finalised and unloaded.
  static base::Result<std::shared_ptr<PKCS11Token>> Open(const ModuleFile& driver,
                                                         const std::string& partition_label,
                                                         const std::string& partition_serial,
                                                         const log::Logger& logger);
  // Finalises the module unless Finalize already did.
  ~PKCS11Token();
  PKCS11Token(const PKCS11Token&) = delete;
  PKCS11Token& operator=(const PKCS11Token&) = delete;

  CK_FUNCTION_LIST& functions() const { return *module_->functions(); }
  CK_SLOT_ID slot() const { return slot_; }

  // How many read-write sessions the token allows at once: the smaller of its
  // ulMaxRwSessionCount and ulMaxSessionCount that is finite, or nullopt when
  // neither is (or the token does not say).
  std::optional<size_t> MaxSessions() const;

  // C_Finalize, then unloads the module: "failed to unload client driver: %w".
  // Later calls do nothing.
  base::Status Finalize();

 private:
  PKCS11Token(std::unique_ptr<PKCS11Module> module, CK_SLOT_ID slot)
      : module_(std::move(module)), slot_(slot) {}

  std::unique_ptr<PKCS11Module> module_;  // null once finalised
  const CK_SLOT_ID slot_;
};

// Whether `rv` means that the device, the token or the module's initialisation is
// gone (CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
// CKR_CRYPTOKI_NOT_INITIALIZED), so that no session on it works any more.
bool LostDevice(CK_RV rv);

}  // namespace morwick::keys
