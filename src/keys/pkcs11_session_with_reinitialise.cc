/*
 * Spreads key operations over a fixed number of PKCS#11 sessions and recovers when a session or
 * the whole module stops working. Call leases an index, holds token_mutex_ shared and runs the
 * operation on the session at that index; if it fails and the session is dead, Replace supplies a
 * new one and the operation runs once more. Replace falls back to ReinitialiseModule, which swaps
 * the token under the exclusive side of token_mutex_. The inner sessions_mu_ covers only reading
 * and swapping the slots of sessions_.
 */
#include "keys/pkcs11_session_with_reinitialise.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "keys/pkcs11_error.h"

namespace morwick::keys {
namespace {

// Whether opening a session failed because the device or the module's
// initialisation is gone, so that only initialising the module again can help.
bool ModuleLost(const base::Error& error) {
  // PKCS11Session::Open wraps the module's code in a message, hence the lookup through As.
  const PKCS11Error* p = error.As<PKCS11Error>();
  return p != nullptr && LostDevice(p->rv);
}

}  // namespace

size_t PKCS11SessionWithReinitialise::DefaultSize() {
  // hardware_concurrency may return 0 when the number is unknown, which gives 2 here; 8 threads
  // give 16.
  return 2 * std::max(1u, std::thread::hardware_concurrency());
}

base::Result<std::shared_ptr<PKCS11SessionWithReinitialise>>
PKCS11SessionWithReinitialise::NewSession(std::shared_ptr<const ModuleFile> driver,
                                          std::string partition_label,
                                          std::string partition_serial_number, base::Secret pin,
                                          size_t size, log::Logger logger) {
  auto token = PKCS11Token::Open(*driver, partition_label, partition_serial_number, logger);
  if (!token) return std::unexpected(token.error());
  const size_t asked = size == 0 ? DefaultSize() : size;
  size = asked;
  // No value means no known limit. If 32 are asked for and 10 allowed, 10 are opened; a limit of 0
  // still leads to one attempt.
  if (std::optional<size_t> allowed = (*token)->MaxSessions(); allowed && *allowed < size) {
    size = std::max<size_t>(*allowed, 1);
  }
  std::vector<std::shared_ptr<PKCS11Session>> sessions;
  while (sessions.size() < size) {
    auto session = PKCS11Session::Open(*token, pin.view());
    if (!session) {
      const PKCS11Error* p = session.error().As<PKCS11Error>();
      // The module may run out of sessions below the announced limit. If it refuses the seventh,
      // the pool has six; if it refuses the very first, the call fails.
      if (!sessions.empty() && p != nullptr && p->rv == CKR_SESSION_COUNT) break;
      // The sessions opened so far close, and the token finalises, on the way out.
      return std::unexpected(session.error());
    }
    sessions.push_back(std::move(*session));
  }
  logger.Info("opened pkcs11 sessions", "sessions", static_cast<int64_t>(sessions.size()),
              "asked", static_cast<int64_t>(asked));
  return std::shared_ptr<PKCS11SessionWithReinitialise>(new PKCS11SessionWithReinitialise(
      std::move(*token), std::move(sessions),
      {std::move(driver), std::move(partition_label), std::move(partition_serial_number),
       std::move(pin)},
      std::move(logger)));
}

// leases_ needs the size before the vector is moved into sessions_. Members initialise in the
// order of their declaration, so leases_ must stay declared ahead of sessions_.
PKCS11SessionWithReinitialise::PKCS11SessionWithReinitialise(
    std::shared_ptr<PKCS11Token> token, std::vector<std::shared_ptr<PKCS11Session>> sessions,
    ReinitialisationParams params, log::Logger logger)
    : leases_(sessions.size()),
      token_(std::move(token)),
      sessions_(std::move(sessions)),
      reinitialisation_(std::move(params)),
      log_(std::move(logger)) {}

// Hands out a shared pointer, so the session outlives its slot being emptied while a caller still
// uses it.
std::shared_ptr<PKCS11Session> PKCS11SessionWithReinitialise::SessionAt(size_t index) const {
  std::lock_guard lock(sessions_mu_);
  return sessions_[index];
}

// Returns the previous session so that the caller closes it after sessions_mu_ is released;
// closing waits for running operations.
std::shared_ptr<PKCS11Session> PKCS11SessionWithReinitialise::SetSessionAt(
    size_t index, std::shared_ptr<PKCS11Session> session) {
  std::lock_guard lock(sessions_mu_);
  std::swap(sessions_[index], session);
  return session;
}

// The caller holds the lease on `index` and token_mutex_ through `token_lock`. The lock may be
// dropped and taken again inside, but it is held on every return.
base::Result<std::shared_ptr<PKCS11Session>> PKCS11SessionWithReinitialise::Replace(
    size_t index, SharedLock& token_lock) {
  // Closing first makes room for the new session on a module that is at its session limit.
  if (auto old = SetSessionAt(index, nullptr)) (void)old->Close();
  // Read under the shared lock, while ReinitialiseModule cannot change it.
  const uint64_t generation = generation_;
  if (token_) {
    auto fresh = PKCS11Session::Open(token_, reinitialisation_.pin.view());
    if (fresh) {
      SetSessionAt(index, *fresh);
      return fresh;
    }
    // The module still works, so the other sessions are left alone. The slot stays empty, and the
    // next Call that gets this index tries again.
    if (!ModuleLost(fresh.error())) {
      return base::Fail("failed to reinitialise session: %w", fresh.error());
    }
  }
  // No session can be opened on this module any more: initialise it again, unless
  // another operation did meanwhile.
  token_lock.unlock();
  {
    std::unique_lock exclusive(token_mutex_);
    // If two operations both read generation 4, the first to get the lock raises it to 5; the
    // second sees 5 and uses the token already made.
    if (generation_ == generation) ReinitialiseModule();
  }
  token_lock.lock();
  // Tested again because the attempt, by this thread or another, may have left no token;
  // module_error_ then tells why.
  if (!token_) return base::Fail("failed to reinitialise session: %w", module_error_);
  auto fresh = PKCS11Session::Open(token_, reinitialisation_.pin.view());
  if (!fresh) return base::Fail("failed to reinitialise session: %w", fresh.error());
  SetSessionAt(index, *fresh);
  return fresh;
}

// Needs token_mutex_ held exclusively, so that no Call is using a session or token_. Sessions
// close first, then the token finalises, and only then is the module opened again.
void PKCS11SessionWithReinitialise::ReinitialiseModule() {
  for (size_t i = 0; i < sessions_.size(); ++i) {
    if (auto old = SetSessionAt(i, nullptr)) (void)old->Close();
  }
  if (token_) (void)token_->Finalize();
  token_.reset();
  // Counted even if the opening below fails, so operations already waiting share that outcome
  // instead of each trying again.
  ++generation_;
  auto token = PKCS11Token::Open(*reinitialisation_.driver, reinitialisation_.partition_label,
                                 reinitialisation_.partition_serial_number, log_);
  // Leaves token_ and the slots empty; a later Call finds no session and starts another attempt
  // through Replace.
  if (!token) {
    module_error_ = token.error();
    return;
  }
  token_ = std::move(*token);
}

void PKCS11SessionWithReinitialise::ForgetElsewhere(const PKCS11Session& done,
                                                    const keys::PKCS11KeyPairID& id) {
  std::vector<std::shared_ptr<PKCS11Session>> others;
  {
    // Copies the list so that sessions_mu_ is not held during the module calls in Forget.
    std::lock_guard lock(sessions_mu_);
    others = sessions_;
  }
  for (const auto& session : others) {
    if (session && session.get() != &done) session->Forget(id);
  }
}

template <class Op>
auto PKCS11SessionWithReinitialise::Call(const Op& op)
    -> decltype(op(std::declval<PKCS11Session&>())) {
  std::optional<size_t> index = leases_.Acquire();
  // Without an index there is no session to use, and the caller sees the same error as from a
  // closed session.
  if (!index) return std::unexpected(ErrSessionHasBeenClosed());
  IndexLease lease(leases_, *index);
  SharedLock token_lock(token_mutex_);
  std::shared_ptr<PKCS11Session> session = SessionAt(*index);
  if (!session) {  // left without one by a failed replacement
    auto opened = Replace(*index, token_lock);
    if (!opened) return std::unexpected(opened.error());
    session = std::move(*opened);
  }
  auto result = op(*session);
  if (result) return result;
  // The operation's own failure, such as a refused mechanism, is returned as it is if the session
  // still answers.
  auto alive = session->IsAlive(result.error());
  if (alive) {
    log_.Info("verify HSM session is alive", "alive", true);
    return result;
  }
  log_.Error(alive.error(), "verify HSM session is alive", "alive", false);
  auto fresh = Replace(*index, token_lock);
  if (!fresh) return std::unexpected(fresh.error());
  // The second result is final, with no further check. Operations passed to Call must therefore
  // bear being run twice.
  return op(**fresh);
}

base::Result<KeyPairHandles> PKCS11SessionWithReinitialise::GenerateKeyPair(
    const keys::PKCS11KeyPairID& id, CK_MECHANISM_TYPE mechanism,
    const std::vector<Attribute>& public_template, const std::vector<Attribute>& private_template) {
  // The templates are copied for each run, because the session appends CKA_ID to the ones it
  // receives.
  return Call([&](PKCS11Session& s) {
    return s.GenerateKeyPair(id, mechanism, public_template, private_template);
  });
}

base::Result<std::vector<Attribute>> PKCS11SessionWithReinitialise::GetAttributeValue(
    const RObjectHandle& object, const std::vector<Attribute>& attributes) {
  return Call([&](PKCS11Session& s) { return s.GetAttributeValue(object, attributes); });
}

base::Result<std::vector<uint8_t>> PKCS11SessionWithReinitialise::Sign(
    const RObjectHandle& key, std::span<const uint8_t> data, CK_MECHANISM_TYPE mechanism) {
  return Call([&](PKCS11Session& s) { return s.Sign(key, data, mechanism); });
}

base::Status PKCS11SessionWithReinitialise::DestroyObject(const RObjectHandle& object) {
  return Call([&](PKCS11Session& s) {
    auto status = s.DestroyObject(object);
    // Done after the destruction, so that another session cannot copy the object again in between.
    // It also runs on failure, where it costs the others at most a new search and copy.
    ForgetElsewhere(s, object.id);
    return status;
  });
}

PKCS11SessionWithReinitialise::DestroyResult PKCS11SessionWithReinitialise::DestroyObjectsByID(
    const keys::PKCS11KeyPairID& id) {
  DestroyResult result;
  result.status = Call([&](PKCS11Session& s) {
    // The count goes into `result` directly, so it reaches the caller even when the status is an
    // error.
    auto status = s.DestroyObjectsByID(id, &result.found);
    ForgetElsewhere(s, id);
    return status;
  });
  return result;
}

base::Status PKCS11SessionWithReinitialise::Close() {
  // Taking the leases out of service first stops new operations; a second Close ends here with
  // success.
  if (!leases_.Close()) return base::Ok();
  std::unique_lock exclusive(token_mutex_);
  // From here on no session could log in again, so this waits until the exclusive lock has kept
  // out running replacements.
  reinitialisation_.pin.Wipe();
  std::vector<base::Error> errors;
  bool logged_out = false;
  for (size_t i = 0; i < sessions_.size(); ++i) {
    std::shared_ptr<PKCS11Session> session = SetSessionAt(i, nullptr);
    if (!session) continue;
    if (!logged_out) {
      // Set before the attempt, so only the first session found logs out, even if that fails: the
      // login belongs to the token, not to one session.
      logged_out = true;
      if (auto status = session->Logout(); !status) errors.push_back(status.error());
    }
    if (auto status = session->Close(); !status) errors.push_back(status.error());
  }
  // Comes after the sessions are closed. There is no token if the last reinitialisation failed.
  if (token_) {
    if (auto status = token_->Finalize(); !status) errors.push_back(status.error());
  }
  if (errors.empty()) return base::Ok();
  return std::unexpected(base::Join(errors));
}

}  // namespace morwick::keys
