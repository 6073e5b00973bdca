// The one PKCS#11 session of the process, replaced transparently when a device
// fault, a removed token or a reset module breaks it: every operation that
// fails on a dead session is retried once on a new one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "keys/pkcs11_module.h"
#include "keys/pkcs11_session.h"
#include "log/logger.h"

namespace morwick::keys {

// Thread safety: safe for concurrent use. Replacement and closing are
// exclusive; a caller that fails on a session another caller has already
// replaced simply retries.
class PKCS11SessionWithReinitialise {
public:
  // Opens the first session (errors of PKCS11Session::Open). The PIN is kept
  // only to log in to replacement sessions, and is cleansed by Close.
  static base::Result<std::shared_ptr<PKCS11SessionWithReinitialise>>
  NewSession(std::shared_ptr<const ModuleFile> driver,
             std::string partition_label, std::string partition_serial_number,
             base::Secret pin, log::Logger logger);

  base::Result<KeyPairHandles>
  GenerateKeyPair(const keys::PKCS11KeyPairID &id, CK_MECHANISM_TYPE mechanism,
                  const std::vector<Attribute> &public_template,
                  const std::vector<Attribute> &private_template);
  base::Result<std::vector<Attribute>>
  GetAttributeValue(const RObjectHandle &object,
                    const std::vector<Attribute> &attributes);
  base::Result<std::vector<uint8_t>> Sign(const RObjectHandle &key,
                                          std::span<const uint8_t> data,
                                          CK_MECHANISM_TYPE mechanism);
  base::Status DestroyObject(const RObjectHandle &object);
  // Destroys every token object with CKA_ID = `id`. `found` is the number of
  // objects found, summed over both runs when the call was retried.
  struct DestroyResult {
    int found = 0;
    base::Status status;
  };
  DestroyResult DestroyObjectsByID(const keys::PKCS11KeyPairID &id);

  // Marks the wrapper closed and closes the active session; later operations
  // fail with ErrSessionHasBeenClosed and open no new session.
  base::Status Close();

private:
  struct ReinitialisationParams {
    std::shared_ptr<const ModuleFile> driver;
    std::string partition_label;
    std::string partition_serial_number;
    base::Secret pin;
  };

  PKCS11SessionWithReinitialise(std::shared_ptr<PKCS11Session> session,
                                std::shared_ptr<const ModuleFile> driver,
                                std::string partition_label,
                                std::string partition_serial_number,
                                base::Secret pin, log::Logger logger);

  // Runs `op` on the active session; when it fails on a dead session, replaces
  // the session and runs it once more.
  template <class Op>
  auto Call(const Op &op) -> decltype(op(std::declval<PKCS11Session &>()));
  // Decides, after `error` of an operation on `failed`, whether to retry; the
  // error to return instead when not.
  std::optional<base::Error>
  Reinitialise(const std::shared_ptr<PKCS11Session> &failed,
               const base::Error &error);

  std::shared_ptr<PKCS11Session> ActiveSession() const;
  void SetActiveSession(std::shared_ptr<PKCS11Session> session);

  // The current session: read by every operation, replaced only under mu_. A
  // plain lock held for a pointer copy, not std::atomic<std::shared_ptr>, whose
  // lock bit ThreadSanitizer cannot see.
  mutable std::mutex active_mu_;
  std::shared_ptr<PKCS11Session> active_session_; // guarded by active_mu_
  std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  ReinitialisationParams reinitialisation_; // pin guarded by mu_
  const log::Logger log_;
};

} // namespace morwick::keys
