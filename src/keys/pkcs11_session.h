// One logged-in PKCS#11 session on an initialised module, and handles to key objects
// that stay usable after the session is replaced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keys/pkcs11.h"
#include "keys/pkcs11_attribute.h"
#include "keys/pkcs11_token.h"
#include "keys/signer.h"
#include "log/logger.h"

namespace morwick::keys {

// "pkcs11 session has been closed": every operation on a closed session fails with
// this error (test with error.Is(ErrSessionHasBeenClosed())).
const base::Error& ErrSessionHasBeenClosed();

// A key object: the handle given by the session tagged `session_id`, and its CKA_ID
// and class, by which any later session finds the object again.
struct RObjectHandle {
  uint64_t session_id = 0;
  CK_OBJECT_HANDLE handle = 0;
  keys::PKCS11KeyPairID id;
  CK_OBJECT_CLASS object_class = 0;

  // "CKO_PUBLIC_KEY", "CKO_PRIVATE_KEY" or "UNKNOWN".
  std::string_view ObjectClass() const;
  keys::PKCS11KeyPairID PKCS11KeyPairID() const { return id; }
  // The ID followed by the class in square brackets: "<id>[CKO_PRIVATE_KEY]".
  std::string String() const;
};

// The public and the private object of a new key pair.
struct KeyPairHandles {
  RObjectHandle public_key;
  RObjectHandle private_key;
};

// One logged-in session. PKCS#11 errors are returned as they come (kind PKCS11Error,
// not wrapped) unless a message below says otherwise.
// Thread safety: safe for concurrent use. Searches and sign operations are
// serialised with each other: the standard allows one of each at a time per session,
// and modules such as SoftHSM2 allow only one active operation of any kind. Close
// waits for running operations and makes every later one fail with
// ErrSessionHasBeenClosed.
//
// A key signs through a copy of its object in this session (C_CopyObject with CKA_TOKEN
// false), made at its first signature: the copy stays on the module, but modules that
// keep token objects in files (SoftHSM2) no longer re-read the key's file for every
// signature. The copy goes with the session, and with the key when this session
// destroys it (DestroyObject, DestroyObjectsByID). A module that refuses the copy signs
// with the token object itself. A handle that the module no longer knows is dropped and
// its object found again, once per operation (see WithObject).
class PKCS11Session {
 public:
  // Opens a read-write session on the token's slot and logs in as the user (a token
  // already logged in by another session of the process counts as logged in).
  // Errors: "failed to open session on slot: %w", "failed to login: %w"; on failure
  // the session is closed again. The PIN is never printed.
  static base::Result<std::shared_ptr<PKCS11Session>> Open(std::shared_ptr<PKCS11Token> token,
                                                           std::string_view pin);
  ~PKCS11Session();
  PKCS11Session(const PKCS11Session&) = delete;
  PKCS11Session& operator=(const PKCS11Session&) = delete;

  // The random tag of this session.
  uint64_t session_id() const { return session_id_; }

  // Generates a key pair whose objects both get CKA_ID = `id`.
  base::Result<KeyPairHandles> GenerateKeyPair(const keys::PKCS11KeyPairID& id,
                                               CK_MECHANISM_TYPE mechanism,
                                               std::vector<Attribute> public_template,
                                               std::vector<Attribute> private_template);
  // Reads the values of `attributes` (types only) from the object.
  base::Result<std::vector<Attribute>> GetAttributeValue(const RObjectHandle& object,
                                                         std::span<const Attribute> attributes);
  base::Result<std::vector<uint8_t>> Sign(const RObjectHandle& key, std::span<const uint8_t> data,
                                          CK_MECHANISM_TYPE mechanism);
  base::Status DestroyObject(const RObjectHandle& object);
  // Destroys every token object with CKA_ID = `id`, even after a failure; adds the
  // number of objects found to `*found`. Errors: "failed to find objects by id: %w",
  // "failed to destroy objects: %w".
  base::Status DestroyObjectsByID(const keys::PKCS11KeyPairID& id, int* found);

  // Whether the session still works after `error` of an operation: OK when alive,
  // otherwise why not (`error` itself for a PKCS#11 error that means a lost device,
  // "GetSessionInfo failed: %w", "GetTokenInfo failed: %w", ErrSessionHasBeenClosed).
  base::Status IsAlive(const base::Error& error);

  // Drops what this session holds for the key pair `id` (its signing copies and the
  // handles it found), after the pair was destroyed through another session.
  // Failures are ignored: the copies go with the session at the latest.
  void Forget(const keys::PKCS11KeyPairID& id);

  // Logs the user out of the token, which ends the login of every session of the
  // process on it: "failed to logout of session: %w".
  base::Status Logout();

  // Closes the session ("failed to close session: %w"); the token stays initialised.
  // Closing again does nothing.
  base::Status Close();

 private:
  PKCS11Session(std::shared_ptr<PKCS11Token> token, CK_SESSION_HANDLE session,
                uint64_t session_id);

  // REQUIRES: close_mutex_ held (either side) and the session open.
  // Objects of other sessions (and, with `search`, of this one) are searched once by
  // CKA_ID and class; the handle found is kept until the object is destroyed through
  // this session or its handles are forgotten.
  base::Result<CK_OBJECT_HANDLE> FetchObjectHandle(const RObjectHandle& object,
                                                   bool search = false);
  // REQUIRES: close_mutex_ held (either side), the session open, operation_mutex_ not.
  // Runs `op` with the handle of `object`. When the module answers that it does not
  // know a handle (CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID), as after the
  // user was logged out or every session of the slot closed, the handles and signing
  // copies this session kept for the key pair are dropped and `op` runs once more on
  // the object found again by CKA_ID and class.
  template <class Op>
  auto WithObject(const RObjectHandle& object, const Op& op) -> decltype(op(CK_OBJECT_HANDLE{}));
  base::Result<std::vector<CK_OBJECT_HANDLE>> FindObjects(std::span<const Attribute> tmpl);
  void ForgetFound(const keys::PKCS11KeyPairID& id);
  // REQUIRES: close_mutex_ (either side) and operation_mutex_ held, the session open.
  // The object that signs for `key`, whose token object is `token_object`: its copy in
  // this session, made on first use, or the token object when the module refuses.
  CK_OBJECT_HANDLE SigningHandle(const RObjectHandle& key, CK_OBJECT_HANDLE token_object);
  // REQUIRES: close_mutex_ (either side) held, the session open, operation_mutex_ not.
  // Destroys the signing copies of the objects with CKA_ID `id` (of `object_class`
  // only, unless 0): "failed to destroy the signing copy: %w". The copies are
  // forgotten either way.
  base::Status DestroySigningCopies(const keys::PKCS11KeyPairID& id, CK_OBJECT_CLASS object_class);
  CK_FUNCTION_LIST& f() const { return token_->functions(); }

  const uint64_t session_id_;
  const std::shared_ptr<PKCS11Token> token_;
  const CK_SESSION_HANDLE session_;
  bool open_ = true;  // guarded by close_mutex_
  // Serialises searches (init, find, final) and sign operations (init, sign).
  std::mutex operation_mutex_;
  std::mutex found_mutex_;
  // Handles found for objects of other sessions, by CKA_ID and class.
  std::map<std::pair<std::string, CK_OBJECT_CLASS>, CK_OBJECT_HANDLE> found_;  // found_mutex_
  // The objects that sign for keys, by CKA_ID and class: a session copy, or the token
  // object itself when the module refused to copy it.
  struct SigningObject {
    CK_OBJECT_HANDLE handle = 0;
    bool copy = false;
  };
  std::map<std::pair<std::string, CK_OBJECT_CLASS>, SigningObject>
      signing_objects_;  // guarded by operation_mutex_
  std::shared_mutex close_mutex_;
};

}  // namespace morwick::keys
