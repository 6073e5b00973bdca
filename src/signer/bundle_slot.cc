/*
 * Keeps one current signing bundle behind a reader-writer lock and signs with it. Store,
 * LoadIfEmpty and Cleanup change held_ and ready_ together under the exclusive lock, so the two
 * agree for whoever takes the lock next.
 */
#include "signer/bundle_slot.h"

#include <mutex>

#include "base/format.h"
#include "pki/crl.h"
#include "pki/encode.h"
#include "pki/sign.h"

namespace morwick::signer {

base::Status BundleSlot::Store(CryptoBundle bundle,
                               const std::function<base::Status(const CryptoBundle&)>& persist) {
  std::shared_ptr<const CryptoBundle> previous;
  {
    std::unique_lock lock(mu_);
    // Persisting inside the lock keeps two concurrent Stores from leaving one's data persisted and
    // the other's bundle held. `persist` must not call back into the slot, as the lock is not
    // recursive.
    if (persist) {
      if (auto persisted = persist(bundle); !persisted) return persisted;
    }
    bundle.BecomeOwner();
    previous = std::exchange(held_, std::make_shared<const CryptoBundle>(std::move(bundle)));
    ready_->Notify();
  }
  if (previous) {
    if (auto cleaned = previous->Cleanup(); !cleaned) {
      logger_.Error(cleaned.error(), "failed to cleanup old bundle");
    }
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const CryptoBundle>> BundleSlot::LoadIfEmpty(
    const std::function<base::Result<CryptoBundle>()>& load) {
  std::unique_lock lock(mu_);
  // Callers may have seen an empty slot at the same time; the later one finds the bundle here and
  // does not load again.
  if (held_) return held_;
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  loaded->BecomeOwner();
  held_ = std::make_shared<const CryptoBundle>(std::move(*loaded));
  ready_->Notify();
  return held_;
}

base::Status BundleSlot::Cleanup() {
  std::shared_ptr<const CryptoBundle> taken;
  {
    std::unique_lock lock(mu_);
    taken = std::move(held_);
    held_.reset();
    // Only a raised signal is replaced: tasks waiting on a lowered one are released by
    // the next Store.
    if (taken) ready_ = std::make_shared<base::Notification>();
  }
  if (!taken) return base::Ok();
  return taken->Cleanup();
}

bool BundleSlot::ready() const {
  std::shared_lock lock(mu_);
  return held_ != nullptr;
}

base::Status BundleSlot::WaitForReady(const base::Context& ctx) const {
  std::shared_ptr<base::Notification> ready;
  {
    std::shared_lock lock(mu_);
    // Copied so that the wait runs unlocked. Waiting under the shared lock would block the Store
    // that raises the signal, and the copy keeps the signal alive if Cleanup replaces it.
    ready = ready_;
  }
  return ready->Wait(ctx);
}

base::Result<SignResult> SignWithBundle(const log::Logger& logger, const CryptoBundle& bundle,
                                        pki::CertificateTemplate& tmpl) {
  auto chain =
      pki::SignCSRTemplate(bundle.certificate_bundle->certificate, *bundle.private_key, tmpl);
  if (!chain) return std::unexpected(chain.error());
  // The result shares ownership of the certificate bundle that signed, so it stays valid after a
  // later Store.
  SignResult result{bundle.certificate_bundle, pki::EncodeX509Chain(*chain)};
  logger.V(2).Info("signed certificate");
  return result;
}

base::Result<std::vector<uint8_t>> SignCRLWithBundle(const CryptoBundle& bundle,
                                                     const pki::CRLTemplate& crl) {
  // front() on an empty chain would be undefined behaviour.
  if (bundle.certificate_bundle->certificate.empty()) {
    return base::Fail("no CA certificate to sign the CRL");
  }
  return pki::SignCRL(crl, bundle.certificate_bundle->certificate.front(), *bundle.private_key);
}

}  // namespace morwick::signer
