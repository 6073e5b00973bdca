/*
 * Gives a signer one more clean-up step and lets a Cleaner trigger the clean-up unless someone
 * took ownership first. The wrapper and the function registered on the Cleaner share one
 * OwnershipRecord: BecomeOwner clears its flag, and the registered function checks the flag before
 * it calls Cleanup. Cleanup itself does not look at the flag, so an explicit call also runs for an
 * owned signer.
 */
#include "keys/extra_cleanup.h"

#include <mutex>
#include <string>
#include <vector>

namespace morwick::keys {
namespace {

// Shared by a wrapper and the function it registered on its Cleaner.
struct OwnershipRecord {
  std::mutex mu;
  bool unowned = true;
};

class SignerWithExtraCleanupImpl final : public CleanableSigner {
 public:
  SignerWithExtraCleanupImpl(std::shared_ptr<SignerWithPKCS11KeyPairID> inner,
                             ExtraCleanupFunc extra_cleanup,
                             std::shared_ptr<OwnershipRecord> record)
      : inner_(std::move(inner)),
        extra_cleanup_(std::move(extra_cleanup)),
        record_(std::move(record)) {}

  keys::PKCS11KeyPairID PKCS11KeyPairID() const override { return inner_->PKCS11KeyPairID(); }
  PublicKey Public() const override { return inner_->Public(); }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const SignerOpts& opts) const override {
    return inner_->Sign(digest, opts);
  }

  void BecomeOwner() override {
    if (auto* cleanable = dynamic_cast<CleanableSigner*>(inner_.get())) cleanable->BecomeOwner();
    std::lock_guard lock(record_->mu);
    record_->unowned = false;
  }

  // Must not lock record_->mu: the function registered on the Cleaner calls this while it holds
  // that non-recursive mutex.
  base::Status Cleanup() override {
    std::vector<base::Error> errors;
    if (auto* cleanable = dynamic_cast<CleanableSigner*>(inner_.get())) {
      if (auto status = cleanable->Cleanup(); !status) errors.push_back(status.error());
    }
    // Runs even when the inner clean-up failed. An inner signer that is not cleanable leaves the
    // list empty, so the step then gets true.
    if (auto status = extra_cleanup_(errors.empty()); !status) errors.push_back(status.error());
    if (errors.empty()) return base::Ok();
    // The list holds one or two errors here, so errors[1] is read only when it exists. Messages
    // "a" and "a" give "a", while "a" and "b" give "[a, b]".
    if (errors.size() == 1 || errors[0].message() == errors[1].message()) {
      return std::unexpected(base::Error(errors[0].message(), errors));
    }
    return std::unexpected(
        base::Error("[" + errors[0].message() + ", " + errors[1].message() + "]", errors));
  }

 private:
  const std::shared_ptr<SignerWithPKCS11KeyPairID> inner_;
  const ExtraCleanupFunc extra_cleanup_;
  const std::shared_ptr<OwnershipRecord> record_;
};

}  // namespace

std::shared_ptr<CleanableSigner> SignerWithExtraCleanup(
    std::shared_ptr<SignerWithPKCS11KeyPairID> signer, ExtraCleanupFunc extra_cleanup,
    Cleaner* cleaner, log::Logger logger) {
  // Owning the inner signer first keeps a nested wrapper's registered function from cleaning it
  // separately; the outer Cleanup reaches it instead.
  if (auto* cleanable = dynamic_cast<CleanableSigner*>(signer.get())) cleanable->BecomeOwner();
  auto record = std::make_shared<OwnershipRecord>();
  auto wrapper = std::make_shared<SignerWithExtraCleanupImpl>(std::move(signer),
                                                              std::move(extra_cleanup), record);
  if (cleaner == nullptr) return wrapper;
  cleaner->AddCleanupFunc([record, wrapper, logger = std::move(logger)] {
    // Held through Cleanup, so a concurrent BecomeOwner cannot change the flag halfway but waits
    // until the clean-up is over.
    std::lock_guard lock(record->mu);
    if (!record->unowned) return;
    if (auto status = wrapper->Cleanup(); !status)
      logger.Error(status.error(), "failed to cleanup");
  });
  return wrapper;
}

}  // namespace morwick::keys
