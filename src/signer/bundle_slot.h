// The held bundle of a signer with its lock and ready signal, shared by the in-memory
// and the file signer so that both follow one ownership protocol.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"
#include "log/logger.h"
#include "pki/template.h"
#include "signer/bundle.h"
#include "signer/signer.h"

namespace morwick::signer {

// Thread safety: safe for concurrent use. Readers (Sign, Get) share the lock; Store and
// Cleanup take it exclusively, so a bundle is never replaced or cleaned up while it
// signs. Clean-up of a replaced bundle (which may talk to a device) runs after the lock
// is released.
//
// Readiness follows the held bundle: Store and LoadIfEmpty raise it, Cleanup lowers it
// again, so a slot that outlives an agent (the process-wide in-memory signer across a
// reload) does not report ready, nor release WaitForReady, until the next agent has
// stored its own bundle.
class BundleSlot {
 public:
  explicit BundleSlot(log::Logger logger) : logger_(std::move(logger)) {}

  // Under the exclusive lock: runs `persist` (a failure leaves everything unchanged and
  // is returned), calls the new bundle's BecomeOwner, keeps it and raises the ready
  // signal. Then, unlocked, cleans up the previous bundle; a failure there is only
  // logged ("failed to cleanup old bundle").
  base::Status Store(CryptoBundle bundle,
                     const std::function<base::Status(const CryptoBundle&)>& persist);

  // Runs `read` with the held bundle (null when none) under the shared lock.
  template <class F>
  auto Read(F&& read) const {
    std::shared_lock lock(mu_);
    return read(held_.get());
  }

  // Runs `load` under the exclusive lock unless a bundle is held; a bundle it returns
  // is kept (after BecomeOwner) and raises the ready signal. Returns the held bundle.
  base::Result<std::shared_ptr<const CryptoBundle>> LoadIfEmpty(
      const std::function<base::Result<CryptoBundle>()>& load);

  // Drops the held bundle and lowers readiness; after releasing the lock returns the
  // bundle's Cleanup result.
  base::Status Cleanup();

  bool ready() const;
  // Blocks until a bundle is held (success) or `ctx` ends (the context's error).
  base::Status WaitForReady(const base::Context& ctx) const;

 private:
  const log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const CryptoBundle> held_;  // guarded by mu_
  // Raised when a bundle is stored; Cleanup replaces it with a fresh, lowered one.
  std::shared_ptr<base::Notification> ready_ =
      std::make_shared<base::Notification>();  // guarded by mu_
};

// Signs `tmpl` with `bundle` (SignCSRTemplate, then EncodeX509Chain of the result).
base::Result<SignResult> SignWithBundle(const log::Logger& logger, const CryptoBundle& bundle,
                                        pki::CertificateTemplate& tmpl);

// Signs `crl` with `bundle` (pki::SignCRL with its signing certificate and key).
// Errors: "no CA certificate to sign the CRL", those of pki::SignCRL.
base::Result<std::vector<uint8_t>> SignCRLWithBundle(const CryptoBundle& bundle,
                                                     const pki::CRLTemplate& crl);

}  // namespace morwick::signer
