#include "keys/pkcs11_session_with_reinitialise.h"

#include "base/format.h"

namespace morwick::keys {

base::Result<std::shared_ptr<PKCS11SessionWithReinitialise>>
PKCS11SessionWithReinitialise::NewSession(
    std::shared_ptr<const ModuleFile> driver, std::string partition_label,
    std::string partition_serial_number, base::Secret pin, log::Logger logger) {
  auto session = PKCS11Session::Open(
      *driver, partition_label, partition_serial_number, pin.view(), logger);
  if (!session)
    return std::unexpected(session.error());
  return std::shared_ptr<PKCS11SessionWithReinitialise>(
      new PKCS11SessionWithReinitialise(std::move(*session), std::move(driver),
                                        std::move(partition_label),
                                        std::move(partition_serial_number),
                                        std::move(pin), std::move(logger)));
}

PKCS11SessionWithReinitialise::PKCS11SessionWithReinitialise(
    std::shared_ptr<PKCS11Session> session,
    std::shared_ptr<const ModuleFile> driver, std::string partition_label,
    std::string partition_serial_number, base::Secret pin, log::Logger logger)
    : active_session_(std::move(session)),
      reinitialisation_{std::move(driver), std::move(partition_label),
                        std::move(partition_serial_number), std::move(pin)},
      log_(std::move(logger)) {}

std::shared_ptr<PKCS11Session>
PKCS11SessionWithReinitialise::ActiveSession() const {
  std::lock_guard lock(active_mu_);
  return active_session_;
}

void PKCS11SessionWithReinitialise::SetActiveSession(
    std::shared_ptr<PKCS11Session> session) {
  std::lock_guard lock(active_mu_);
  active_session_ = std::move(session);
}

std::optional<base::Error> PKCS11SessionWithReinitialise::Reinitialise(
    const std::shared_ptr<PKCS11Session> &failed, const base::Error &error) {
  std::lock_guard lock(mu_);
  if (closed_)
    return ErrSessionHasBeenClosed();
  if (ActiveSession() != failed)
    return std::nullopt; // already replaced
  auto alive = failed->IsAlive(error);
  if (alive) {
    log_.Info("verify HSM session is alive", "alive", true);
    return error;
  }
  log_.Error(alive.error(), "verify HSM session is alive", "alive", false);
  (void)failed->Close();
  auto fresh = PKCS11Session::Open(*reinitialisation_.driver,
                                   reinitialisation_.partition_label,
                                   reinitialisation_.partition_serial_number,
                                   reinitialisation_.pin.view(), log_);
  if (!fresh)
    return base::Errorf("failed to reinitialise session: %w", fresh.error());
  SetActiveSession(std::move(*fresh));
  return std::nullopt;
}

template <class Op>
auto PKCS11SessionWithReinitialise::Call(const Op &op)
    -> decltype(op(std::declval<PKCS11Session &>())) {
  std::shared_ptr<PKCS11Session> session = ActiveSession();
  auto result = op(*session);
  if (result)
    return result;
  if (auto stop = Reinitialise(session, result.error()))
    return std::unexpected(*stop);
  return op(*ActiveSession());
}

base::Result<KeyPairHandles> PKCS11SessionWithReinitialise::GenerateKeyPair(
    const keys::PKCS11KeyPairID &id, CK_MECHANISM_TYPE mechanism,
    const std::vector<Attribute> &public_template,
    const std::vector<Attribute> &private_template) {
  return Call([&](PKCS11Session &s) {
    return s.GenerateKeyPair(id, mechanism, public_template, private_template);
  });
}

base::Result<std::vector<Attribute>>
PKCS11SessionWithReinitialise::GetAttributeValue(
    const RObjectHandle &object, const std::vector<Attribute> &attributes) {
  return Call([&](PKCS11Session &s) {
    return s.GetAttributeValue(object, attributes);
  });
}

base::Result<std::vector<uint8_t>>
PKCS11SessionWithReinitialise::Sign(const RObjectHandle &key,
                                    std::span<const uint8_t> data,
                                    CK_MECHANISM_TYPE mechanism) {
  return Call([&](PKCS11Session &s) { return s.Sign(key, data, mechanism); });
}

base::Status
PKCS11SessionWithReinitialise::DestroyObject(const RObjectHandle &object) {
  return Call([&](PKCS11Session &s) { return s.DestroyObject(object); });
}

PKCS11SessionWithReinitialise::DestroyResult
PKCS11SessionWithReinitialise::DestroyObjectsByID(
    const keys::PKCS11KeyPairID &id) {
  DestroyResult result;
  result.status = Call([&](PKCS11Session &s) {
    return s.DestroyObjectsByID(id, &result.found);
  });
  return result;
}

base::Status PKCS11SessionWithReinitialise::Close() {
  std::lock_guard lock(mu_);
  if (closed_)
    return base::Ok();
  closed_ = true;
  reinitialisation_.pin.Wipe();
  return ActiveSession()->Close();
}

} // namespace morwick::keys
