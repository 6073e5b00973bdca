// The PKCS#11 sessions of the process: a pool of logged-in sessions on one token, so
// that operations (signatures above all) run concurrently, each session replaced
// transparently when a device fault, a removed token or a reset module breaks it:
// every operation that fails on a dead session is retried once on a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "keys/index_pool.h"
#include "keys/pkcs11_module.h"
#include "keys/pkcs11_session.h"
#include "keys/pkcs11_token.h"
#include "log/logger.h"

namespace morwick::keys {

// Every operation runs on one session of the pool that no other operation uses
// meanwhile, waiting while all are busy. A session that dies is replaced without
// stopping the others: a new session is opened on the same initialised module; only
// when that fails because the device or the module's initialisation is gone is the
// module initialised again, which closes every session on it (each is then opened
// again at its next use).
//
// Thread safety: safe for concurrent use. Close waits for the operations in flight.
class PKCS11SessionWithReinitialise {
 public:
  // The size a pool gets when none is asked for: twice the number of processors.
  static size_t DefaultSize();

  // Initialises the module and opens `size` sessions (DefaultSize() when 0), at most
  // as many as the token allows (see PKCS11Token::MaxSessions; fewer also when the
  // token answers CKR_SESSION_COUNT after the first). Errors of PKCS11Token::Open and
  // PKCS11Session::Open for the first session. The PIN is kept only to log in to
  // replacement sessions, and is cleansed by Close.
  static base::Result<std::shared_ptr<PKCS11SessionWithReinitialise>> NewSession(
      std::shared_ptr<const ModuleFile> driver, std::string partition_label,
      std::string partition_serial_number, base::Secret pin, size_t size, log::Logger logger);

  // The number of sessions.
  size_t size() const { return leases_.size(); }

  base::Result<KeyPairHandles> GenerateKeyPair(const keys::PKCS11KeyPairID& id,
                                               CK_MECHANISM_TYPE mechanism,
                                               const std::vector<Attribute>& public_template,
                                               const std::vector<Attribute>& private_template);
  base::Result<std::vector<Attribute>> GetAttributeValue(const RObjectHandle& object,
                                                         const std::vector<Attribute>& attributes);
  base::Result<std::vector<uint8_t>> Sign(const RObjectHandle& key, std::span<const uint8_t> data,
                                          CK_MECHANISM_TYPE mechanism);
  // Destroys the object; the other sessions drop their copies of its key pair.
  base::Status DestroyObject(const RObjectHandle& object);
  // Destroys every token object with CKA_ID = `id`. `found` is the number of
  // objects found, summed over both runs when the call was retried.
  struct DestroyResult {
    int found = 0;
    base::Status status;
  };
  DestroyResult DestroyObjectsByID(const keys::PKCS11KeyPairID& id);

  // Waits for the operations in flight, then logs out, closes every session and
  // finalises the module; every step runs and the failures are joined ("failed to
  // logout of session: %w", "failed to close session: %w", "failed to unload client
  // driver: %w"). Later operations fail with ErrSessionHasBeenClosed and open no new
  // session. Closing again does nothing.
  base::Status Close();

 private:
  struct ReinitialisationParams {
    std::shared_ptr<const ModuleFile> driver;
    std::string partition_label;
    std::string partition_serial_number;
    base::Secret pin;
  };
  using SharedLock = std::shared_lock<std::shared_mutex>;

  PKCS11SessionWithReinitialise(std::shared_ptr<PKCS11Token> token,
                                std::vector<std::shared_ptr<PKCS11Session>> sessions,
                                ReinitialisationParams params, log::Logger logger);

  // Runs `op` on a session of the pool; when it fails on a dead session, replaces
  // that session and runs it once more.
  template <class Op>
  auto Call(const Op& op) -> decltype(op(std::declval<PKCS11Session&>()));
  // REQUIRES: the lease of `index` and `token_lock` held.
  // A new session in place of the one at `index` (closed first, if any):
  // "failed to reinitialise session: %w".
  base::Result<std::shared_ptr<PKCS11Session>> Replace(size_t index, SharedLock& token_lock);
  // REQUIRES: token_mutex_ held exclusively.
  // Closes every session, finalises the module and initialises it again; on failure
  // token_ stays empty and module_error_ says why.
  void ReinitialiseModule();
  // REQUIRES: token_mutex_ held (either side).
  // Makes every session but `done` drop what it holds for the key pair `id`.
  void ForgetElsewhere(const PKCS11Session& done, const keys::PKCS11KeyPairID& id);

  std::shared_ptr<PKCS11Session> SessionAt(size_t index) const;
  std::shared_ptr<PKCS11Session> SetSessionAt(size_t index, std::shared_ptr<PKCS11Session> s);

  IndexPool leases_;
  // Held shared by every operation, exclusively to initialise the module again and
  // to close.
  std::shared_mutex token_mutex_;
  std::shared_ptr<PKCS11Token> token_;  // guarded by token_mutex_; null after a failure
  uint64_t generation_ = 0;             // guarded by token_mutex_; counts initialisations
  base::Error module_error_{""};        // guarded by token_mutex_; why token_ is null
  // The session at each index, null until opened again. Written by the holder of the
  // index's lease (under token_mutex_ shared) or under token_mutex_ exclusively.
  mutable std::mutex sessions_mu_;
  std::vector<std::shared_ptr<PKCS11Session>> sessions_;  // guarded by sessions_mu_
  ReinitialisationParams reinitialisation_;  // pin guarded by token_mutex_
  const log::Logger log_;
};

}  // namespace morwick::keys
