/*
 * Carries out key operations on one PKCS#11 session and turns stored object references into
 * handles that this session can use. The public operations hold close_mutex_ shared and test open_
 * before they reach the module, while Close takes the mutex exclusively. GetAttributeValue and
 * Sign run through WithObject, which gets a handle from FetchObjectHandle and tries again when the
 * module has forgotten it; DestroyObject resolves its handle without that second try. Two caches
 * keyed by CKA_ID and class, found_ and signing_objects_, have separate mutexes and must both be
 * cleared when a key goes away.
 */
#include "keys/pkcs11_session.h"

#include <openssl/rand.h>

#include <atomic>
#include <utility>

#include "base/format.h"
#include "keys/pkcs11_error.h"

namespace morwick::keys {
namespace {

// Large enough for the signatures of every key shape in use (RSA 4096: 512 bytes).
constexpr size_t kSignatureBufferSize = 512;
// Object handles asked for per C_FindObjects call.
constexpr CK_ULONG kFindBatch = 10;

// Adds no text of its own, so the return value stays at hand for ForgottenHandle, which decides on
// a retry by it.
std::unexpected<base::Error> FromRv(CK_RV rv) { return std::unexpected(NewPKCS11Error(rv)); }

// Whether the module answered that it does not know an object handle (any more): it
// drops the handles of private objects when the user is logged out, and SoftHSM2 drops
// every object handle of a slot when its last session closes, even while another
// thread is opening the next one.
bool ForgottenHandle(const base::Error& error) {
  // Any other return value gives false, and WithObject then hands the error back instead of
  // searching again.
  const PKCS11Error* p = OwnPKCS11Error(error);
  return p != nullptr && (p->rv == CKR_OBJECT_HANDLE_INVALID || p->rv == CKR_KEY_HANDLE_INVALID);
}

// FetchObjectHandle compares this tag to tell its own handles from those of other sessions. Two
// sessions with equal tags would take each other's handle numbers for their own.
uint64_t RandomSessionId() {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // The tag only has to differ from earlier sessions' tags; fall back to the address
    // entropy of a fresh allocation mixed with a counter.
    static std::atomic<uint64_t> counter{1};
    id = counter.fetch_add(1) ^ reinterpret_cast<uintptr_t>(&id);
  }
  return id;
}

}  // namespace

// Built on the first call and shared from then on; the language makes the initialisation of a
// local static thread-safe.
const base::Error& ErrSessionHasBeenClosed() {
  static const base::Error error("pkcs11 session has been closed");
  return error;
}

std::string_view RObjectHandle::ObjectClass() const {
  switch (object_class) {
    case CKO_PUBLIC_KEY:
      return "CKO_PUBLIC_KEY";
    case CKO_PRIVATE_KEY:
      return "CKO_PRIVATE_KEY";
    default:
      return "UNKNOWN";
  }
}

std::string RObjectHandle::String() const {
  return base::Sprintf("%s[%s]", id.String(), ObjectClass());
}

// Expects a session that is open and logged in, as Open hands it over, because open_ starts out
// true.
PKCS11Session::PKCS11Session(std::shared_ptr<PKCS11Token> token, CK_SESSION_HANDLE session,
                             uint64_t session_id)
    : session_id_(session_id), token_(std::move(token)), session_(session) {}

// A destructor cannot report a failed close, so the result is dropped. Owners who need it call
// Close first.
PKCS11Session::~PKCS11Session() { (void)Close(); }

base::Result<std::shared_ptr<PKCS11Session>> PKCS11Session::Open(
    std::shared_ptr<PKCS11Token> token, std::string_view pin) {
  CK_FUNCTION_LIST& f = token->functions();
  CK_SESSION_HANDLE session = 0;
  // The standard demands CKF_SERIAL_SESSION on each call, and CKF_RW_SESSION is needed to create
  // or destroy token objects.
  if (CK_RV rv = f.C_OpenSession(token->slot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                 nullptr, &session);
      rv != CKR_OK) {
    return base::Fail("failed to open session on slot: %w", NewPKCS11Error(rv));
  }
  // The module reads the PIN in place: no copy of it is made here. The login belongs
  // to the token, shared by every session of the process on it.
  CK_RV rv = f.C_Login(session, CKU_USER,
                       reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                       static_cast<CK_ULONG>(pin.size()));
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    // No PKCS11Session owns the handle yet, so no destructor would close it on this path.
    f.C_CloseSession(session);
    return base::Fail("failed to login: %w", NewPKCS11Error(rv));
  }
  return std::shared_ptr<PKCS11Session>(
      new PKCS11Session(std::move(token), session, RandomSessionId()));
}

// Returns an empty vector, not an error, when nothing matches. The callers decide what that means:
// FetchObjectHandle fails, DestroyObjectsByID succeeds with nothing added to its count.
base::Result<std::vector<CK_OBJECT_HANDLE>> PKCS11Session::FindObjects(
    std::span<const Attribute> tmpl) {
  std::lock_guard lock(operation_mutex_);
  std::vector<CK_ATTRIBUTE> views = AttributeViews(tmpl);
  if (CK_RV rv = f().C_FindObjectsInit(session_, views.data(), views.size()); rv != CKR_OK) {
    return FromRv(rv);
  }
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE batch[kFindBatch];
  // Only a count of zero ends the loop. With 23 matches the calls yield 10, 10, 3 and 0 handles.
  while (true) {
    CK_ULONG count = 0;
    if (CK_RV rv = f().C_FindObjects(session_, batch, kFindBatch, &count); rv != CKR_OK) {
      // Ends the search before leaving; if it stayed active, the next C_FindObjectsInit on this
      // session would be refused. The caller gets the first error, not the outcome of this call.
      f().C_FindObjectsFinal(session_);
      return FromRv(rv);
    }
    if (count == 0) break;
    found.insert(found.end(), batch, batch + count);
  }
  if (CK_RV rv = f().C_FindObjectsFinal(session_); rv != CKR_OK) return FromRv(rv);
  return found;
}

// Asks the cache first, then trusts the object's own handle if this session made it, and searches
// last. The cache has to come first: if this session made handle 3, the module forgot it and a
// search found 12, the object still says 3 while found_ holds 12.
base::Result<CK_OBJECT_HANDLE> PKCS11Session::FetchObjectHandle(const RObjectHandle& object,
                                                                bool search) {
  const auto key = std::make_pair(object.id.String(), object.object_class);
  {
    // Released before the search, so two threads may look for the same object at once; the later
    // one overwrites the entry. With `search` set, a hit here is an entry put in since WithObject
    // emptied the cache.
    std::lock_guard lock(found_mutex_);
    if (auto it = found_.find(key); it != found_.end()) return it->second;
  }
  if (object.session_id == session_id_ && !search) return object.handle;
  // CKA_TOKEN keeps the signing copies out of the result: they are session objects with the same
  // ID and class as their original.
  const Attribute tmpl[] = {
      Attribute::Bool(CKA_TOKEN, true),
      Attribute::Text(CKA_ID, object.id.String()),
      Attribute::Ulong(CKA_CLASS, object.object_class),
  };
  auto found = FindObjects(tmpl);
  if (!found) return base::Fail("failed to read object tokens from HSM: %w", found.error());
  if (found->empty()) {
    return base::Fail("failed to find objects with CKA_ID attribute value '%s'",
                      object.id.String());
  }
  std::lock_guard lock(found_mutex_);
  // If several objects share the ID and class, the first one the module lists is used from here
  // on.
  found_[key] = found->front();
  return found->front();
}

// Compares the ID alone, so the entries of the public and the private object go together.
void PKCS11Session::ForgetFound(const keys::PKCS11KeyPairID& id) {
  std::lock_guard lock(found_mutex_);
  std::erase_if(found_, [&](const auto& entry) { return entry.first.first == id.String(); });
}

base::Result<KeyPairHandles> PKCS11Session::GenerateKeyPair(
    const keys::PKCS11KeyPairID& id, CK_MECHANISM_TYPE mechanism,
    std::vector<Attribute> public_template, std::vector<Attribute> private_template) {
  // Held until the method returns, so that Close cannot end session_ between the test of open_ and
  // the module call.
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  // The ID goes in before the views are built, as they would not cover an attribute appended
  // later.
  public_template.push_back(Attribute::Text(CKA_ID, id.String()));
  private_template.push_back(Attribute::Text(CKA_ID, id.String()));
  std::vector<CK_ATTRIBUTE> pub = AttributeViews(public_template);
  std::vector<CK_ATTRIBUTE> priv = AttributeViews(private_template);
  CK_MECHANISM mech{mechanism, nullptr, 0};
  CK_OBJECT_HANDLE pub_handle = 0, priv_handle = 0;
  if (CK_RV rv = f().C_GenerateKeyPair(session_, &mech, pub.data(), pub.size(), priv.data(),
                                       priv.size(), &pub_handle, &priv_handle);
      rv != CKR_OK) {
    return FromRv(rv);
  }
  // Both handles bear this session's tag, so this session uses them without a search, while any
  // other looks the objects up by ID and class.
  return KeyPairHandles{RObjectHandle{session_id_, pub_handle, id, CKO_PUBLIC_KEY},
                        RObjectHandle{session_id_, priv_handle, id, CKO_PRIVATE_KEY}};
}

// `op` can run twice, so it must build its result afresh on each run and must not keep
// operation_mutex_ after it returns.
template <class Op>
auto PKCS11Session::WithObject(const RObjectHandle& object, const Op& op)
    -> decltype(op(CK_OBJECT_HANDLE{})) {
  for (const bool search : {false, true}) {
    auto handle = FetchObjectHandle(object, search);
    // A failed lookup ends the operation at once; only an error from `op` can lead to the second
    // round.
    if (!handle) return std::unexpected(handle.error());
    auto result = op(*handle);
    // Leaves on success, on an error that is not about a handle, and in the second round whatever
    // the outcome.
    if (result || search || !ForgottenHandle(result.error())) return result;
    // The handles this session kept for the key pair are gone with the module's
    // memory of them: drop them and find the object again.
    ForgetFound(object.id);
    (void)DestroySigningCopies(object.id, 0);
  }
  std::unreachable();
}

base::Result<std::vector<Attribute>> PKCS11Session::GetAttributeValue(
    const RObjectHandle& object, std::span<const Attribute> attributes) {
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  return WithObject(object, [&](CK_OBJECT_HANDLE handle) -> base::Result<std::vector<Attribute>> {
    std::vector<Attribute> values;
    for (const Attribute& a : attributes) values.push_back(Attribute::Type(a.type));
    // First the sizes, then the values.
    std::vector<CK_ATTRIBUTE> views = AttributeViews(values);
    // With a null pValue the module writes just the length of each value into ulValueLen.
    for (CK_ATTRIBUTE& view : views) view.pValue = nullptr;
    // One attribute that is sensitive or unknown to the object fails the whole read; no partial
    // result is returned.
    if (CK_RV rv = f().C_GetAttributeValue(session_, handle, views.data(), views.size());
        rv != CKR_OK) {
      return FromRv(rv);
    }
    for (size_t i = 0; i < values.size(); ++i) values[i].value.resize(views[i].ulValueLen);
    // Resizing gave the values new buffers, so the views, whose pointers were set to null, are
    // built again.
    views = AttributeViews(values);
    if (CK_RV rv = f().C_GetAttributeValue(session_, handle, views.data(), views.size());
        rv != CKR_OK) {
      return FromRv(rv);
    }
    // Cuts each value to the length reported by the second call, which may be smaller than the
    // size announced by the first.
    for (size_t i = 0; i < values.size(); ++i) values[i].value.resize(views[i].ulValueLen);
    return values;
  });
}

base::Result<std::vector<uint8_t>> PKCS11Session::Sign(const RObjectHandle& key,
                                                       std::span<const uint8_t> data,
                                                       CK_MECHANISM_TYPE mechanism) {
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  return WithObject(key, [&](CK_OBJECT_HANDLE handle) -> base::Result<std::vector<uint8_t>> {
    // Locked inside the lambda so that it is free again when WithObject searches or drops signing
    // copies. Both lock this same non-recursive mutex and would deadlock if it were held around
    // WithObject.
    std::lock_guard operation_lock(operation_mutex_);
    const CK_OBJECT_HANDLE signing = SigningHandle(key, handle);
    // Passed without parameters, so this serves mechanisms that need none.
    CK_MECHANISM mech{mechanism, nullptr, 0};
    if (CK_RV rv = f().C_SignInit(session_, &mech, signing); rv != CKR_OK) return FromRv(rv);
    std::vector<uint8_t> signature(kSignatureBufferSize);
    CK_ULONG length = signature.size();
    auto* in = const_cast<CK_BYTE*>(data.data());
    CK_RV rv = f().C_Sign(session_, in, data.size(), signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) {  // the operation stays active; ask again
      // The module has stored the needed size in `length`: if it says 1024, the buffer grows from
      // 512 to 1024 bytes.
      signature.resize(length);
      rv = f().C_Sign(session_, in, data.size(), signature.data(), &length);
    }
    if (rv != CKR_OK) return FromRv(rv);
    // Cuts the buffer to the bytes written; an RSA 2048 signature shrinks it from 512 to 256.
    signature.resize(length);
    return signature;
  });
}

CK_OBJECT_HANDLE PKCS11Session::SigningHandle(const RObjectHandle& key,
                                              CK_OBJECT_HANDLE token_object) {
  const auto entry = std::make_pair(key.id.String(), key.object_class);
  // A known key keeps its signing object, whatever `token_object` is now, until
  // DestroySigningCopies drops the entry.
  if (auto it = signing_objects_.find(entry); it != signing_objects_.end()) {
    return it->second.handle;
  }
  CK_BBOOL on_token = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &on_token, sizeof(on_token)}};
  SigningObject signing{token_object, false};
  // Any error counts as a refusal. If the cause was a forgotten token handle, C_SignInit then
  // fails on it too, and WithObject drops the entry and searches again.
  if (CK_OBJECT_HANDLE copy = 0;
      f().C_CopyObject(session_, token_object, tmpl, 1, &copy) == CKR_OK) {
    signing = {copy, true};
  }
  // A refusal is remembered as well, so the module is not asked for a copy at each signature.
  signing_objects_[entry] = signing;
  return signing.handle;
}

base::Status PKCS11Session::DestroySigningCopies(const keys::PKCS11KeyPairID& id,
                                                 CK_OBJECT_CLASS object_class) {
  std::lock_guard operation_lock(operation_mutex_);
  std::vector<CK_OBJECT_HANDLE> copies;
  std::erase_if(signing_objects_, [&](const auto& entry) {
    const auto& [key, signing] = entry;
    if (key.first != id.String() || (object_class != 0 && key.second != object_class)) {
      return false;
    }
    // An entry without a copy holds the token object itself; destroying that handle here would
    // delete the key.
    if (signing.copy) copies.push_back(signing.handle);
    return true;
  });
  std::vector<base::Error> errors;
  // A failure does not stop the loop: the remaining copies are still destroyed and the errors are
  // joined.
  for (CK_OBJECT_HANDLE copy : copies) {
    if (CK_RV rv = f().C_DestroyObject(session_, copy); rv != CKR_OK) {
      errors.push_back(NewPKCS11Error(rv));
    }
  }
  if (errors.empty()) return base::Ok();
  return base::Fail("failed to destroy the signing copy: %w", base::Join(errors));
}

base::Status PKCS11Session::DestroyObject(const RObjectHandle& object) {
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  auto handle = FetchObjectHandle(object);
  if (!handle) return std::unexpected(handle.error());
  // On failure both caches stay as they are, since the object may still exist.
  if (CK_RV rv = f().C_DestroyObject(session_, *handle); rv != CKR_OK) return FromRv(rv);
  {
    // Released before DestroySigningCopies locks operation_mutex_. The two mutexes are not held
    // together, so they need no lock order.
    std::lock_guard lock(found_mutex_);
    found_.erase({object.id.String(), object.object_class});
  }
  // After the token object, so that no signature can make a new copy of it.
  return DestroySigningCopies(object.id, object.object_class);
}

// The count is added before anything is destroyed: with two objects of which the module refuses
// one, `*found` grows by 2 and an error comes back. `found` must not be null.
base::Status PKCS11Session::DestroyObjectsByID(const keys::PKCS11KeyPairID& id, int* found) {
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  // Names no class, so the public and the private object both match.
  const Attribute tmpl[] = {Attribute::Bool(CKA_TOKEN, true), Attribute::Text(CKA_ID, id.String())};
  auto handles = FindObjects(tmpl);
  if (!handles) return base::Fail("failed to find objects by id: %w", handles.error());
  *found += static_cast<int>(handles->size());
  ForgetFound(id);
  std::vector<base::Error> errors;
  for (CK_OBJECT_HANDLE handle : *handles) {
    if (CK_RV rv = f().C_DestroyObject(session_, handle); rv != CKR_OK) {
      errors.push_back(NewPKCS11Error(rv));
    }
  }
  // Runs even if a token object could not be destroyed, and after them, so that no signature
  // copies an object about to go.
  if (auto copies = DestroySigningCopies(id, 0); !copies) errors.push_back(copies.error());
  if (!errors.empty()) return base::Fail("failed to destroy objects: %w", base::Join(errors));
  return base::Ok();
}

base::Status PKCS11Session::IsAlive(const base::Error& error) {
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  // A code that means a lost device settles the matter without asking the module.
  if (const PKCS11Error* p = OwnPKCS11Error(error); p != nullptr && LostDevice(p->rv)) {
    return std::unexpected(error);
  }
  // Only the return values of the two queries count; the contents of the structures are not read.
  CK_SESSION_INFO session_info{};
  if (CK_RV rv = f().C_GetSessionInfo(session_, &session_info); rv != CKR_OK) {
    return base::Fail("GetSessionInfo failed: %w", NewPKCS11Error(rv));
  }
  CK_TOKEN_INFO token_info{};
  if (CK_RV rv = f().C_GetTokenInfo(token_->slot(), &token_info); rv != CKR_OK) {
    return base::Fail("GetTokenInfo failed: %w", NewPKCS11Error(rv));
  }
  return base::Ok();
}

void PKCS11Session::Forget(const keys::PKCS11KeyPairID& id) {
  std::shared_lock close_lock(close_mutex_);
  // The signing copies were session objects and ended with the session, so there is nothing left
  // to destroy.
  if (!open_) return;
  ForgetFound(id);
  (void)DestroySigningCopies(id, 0);
}

// Leaves open_ set: the session still has to be closed, and until then operations still reach the
// module.
base::Status PKCS11Session::Logout() {
  std::shared_lock close_lock(close_mutex_);
  if (!open_) return std::unexpected(ErrSessionHasBeenClosed());
  if (CK_RV rv = f().C_Logout(session_); rv != CKR_OK) {
    return base::Fail("failed to logout of session: %w", NewPKCS11Error(rv));
  }
  return base::Ok();
}

base::Status PKCS11Session::Close() {
  std::unique_lock close_lock(close_mutex_);
  if (!open_) return base::Ok();
  // Cleared before the module call, so the session counts as closed even if that call fails, and a
  // second Close does not repeat it.
  open_ = false;
  if (CK_RV rv = f().C_CloseSession(session_); rv != CKR_OK) {
    return base::Fail("failed to close session: %w", NewPKCS11Error(rv));
  }
  return base::Ok();
}

}  // namespace morwick::keys
