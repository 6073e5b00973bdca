/*
 * Brings a PKCS#11 module up and down: load, C_Initialize, choose a slot, and later C_Finalize and
 * unload. Open hands out a token only when its steps worked, so a PKCS11Token starts with a live
 * module. Finalize ends that state; functions() and MaxSessions() must not be called afterwards,
 * since they go through the pointer it clears.
 */
#include "keys/pkcs11_token.h"

#include <algorithm>

#include "base/format.h"
#include "keys/pkcs11_error.h"
#include "keys/pkcs11_slot.h"

namespace morwick::keys {
namespace {

// A session count the token states as a real limit.
std::optional<size_t> Finite(CK_ULONG count) {
  if (count == CK_EFFECTIVELY_INFINITE || count == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  return static_cast<size_t>(count);
}

}  // namespace

base::Result<std::shared_ptr<PKCS11Token>> PKCS11Token::Open(const ModuleFile& driver,
                                                             const std::string& partition_label,
                                                             const std::string& partition_serial,
                                                             const log::Logger& logger) {
  auto module = PKCS11Module::Load(driver);
  if (!module) {
    return std::unexpected(base::Error(
        base::Sprintf("failed to create pkcs11 client due to an unknown error during "
                      "initialization; this is likely to be an issue with the supplied client "
                      "at path %q",
                      driver.path()),
        {module.error()}));
  }
  CK_FUNCTION_LIST& f = *(*module)->functions();
  // The module is called from several threads and must use the system's locks.
  CK_C_INITIALIZE_ARGS init_args{};
  init_args.flags = CKF_OS_LOCKING_OK;
  if (CK_RV rv = f.C_Initialize(&init_args);
      rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return base::Fail("failed to init driver %q: %w", driver.path(), NewPKCS11Error(rv));
  }
  ModuleSlotLister lister(&f);
  auto slot = GetSlotID(lister, partition_label, partition_serial, logger);
  if (!slot) {
    // No PKCS11Token exists yet whose destructor would do this, so the module is finalised by hand
    // while `module` still keeps it loaded.
    f.C_Finalize(nullptr);
    return base::Fail("failed to select slot: %w", slot.error());
  }
  return std::shared_ptr<PKCS11Token>(new PKCS11Token(std::move(*module), *slot));
}

PKCS11Token::~PKCS11Token() { (void)Finalize(); }

std::optional<size_t> PKCS11Token::MaxSessions() const {
  CK_TOKEN_INFO info{};
  if (functions().C_GetTokenInfo(slot_, &info) != CKR_OK) return std::nullopt;
  std::optional<size_t> rw = Finite(info.ulMaxRwSessionCount);
  std::optional<size_t> any = Finite(info.ulMaxSessionCount);
  // With 4 read-write and 10 total sessions the answer is 4; with no finite read-write count and
  // 10 in total it is 10.
  if (rw && any) return std::min(*rw, *any);
  return rw ? rw : any;
}

base::Status PKCS11Token::Finalize() {
  if (!module_) return base::Ok();
  CK_RV rv = functions().C_Finalize(nullptr);
  // Dropped even when C_Finalize failed, so that a second call, such as the destructor's, returns
  // at the check above.
  module_.reset();
  if (rv != CKR_OK) return base::Fail("failed to unload client driver: %w", NewPKCS11Error(rv));
  return base::Ok();
}

// Codes that concern a single session, such as CKR_SESSION_HANDLE_INVALID, give false: a new
// session on the same module can replace it.
bool LostDevice(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return true;
    default:
      return false;
  }
}

}  // namespace morwick::keys
