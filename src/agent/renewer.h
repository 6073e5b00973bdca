// The renewer keeps the signer supplied with a valid signing bundle: at start it
// accepts the bundle the signer holds or fetches one from the bootstrap; afterwards
// it fetches a replacement at two thirds of the signing certificate's lifetime (or
// five minutes before a certificate above it in the chain expires, if that is
// earlier), retrying failed renewals every 30 seconds without limit.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrap/bootstrap.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "runtime/runnable.h"
#include "signer/bundle.h"
#include "signer/signer.h"

namespace morwick::agent {

// Delay before a failed or already-due renewal is tried again.
inline constexpr base::Duration kRenewRetryDelay = std::chrono::seconds(30);

// Thread safety: Start runs once, on the manager's task; Ready is safe to call
// from any task.
class Renewer : public runtime::Runnable {
 public:
  // `clock` must outlive the renewer.
  Renewer(const log::Logger& logger, std::shared_ptr<bootstrap::Bootstrap> bootstrap,
          std::shared_ptr<signer::Signer> signer, const base::Clock& clock);

  // Builds a renewer with the system clock, registers its readiness check
  // "agent_renewer" and adds it to `manager`. Errors of the manager are returned.
  static base::Status Register(const log::Logger& logger, runtime::Interface& manager,
                               std::shared_ptr<bootstrap::Bootstrap> bootstrap,
                               std::shared_ptr<signer::Signer> signer);

  // Initialises the signer ("failed to initialise the signer: %w" ends the run), then
  // renews on schedule until `ctx` ends (success).
  base::Status Start(const base::Context& ctx) override;

  // Success once the signer has been initialised, else "not ready".
  base::Status Ready() const;

 private:
  // The signer's bundle when it holds one, else a bundle fetched from the bootstrap;
  // returns its renewal time.
  base::Result<base::TimePoint> InitialiseSigner(const base::Context& ctx);
  // Orders `bundle`'s chain in place (signing certificate first), checks it against
  // the key and stores it in the signer; returns its renewal time.
  base::Result<base::TimePoint> UpdateSignerWithBundle(const base::Context& ctx,
                                                       signer::CryptoBundle& bundle);
  // One renewal attempt: the next renewal time and the attempt's error.
  std::pair<base::TimePoint, base::Status> RenewCertificate(const base::Context& ctx);
  // Renews at `renew_time` and after, until `ctx` ends.
  void WatchForRenewal(const base::Context& ctx, base::TimePoint renew_time);
  // Two thirds into the signing certificate's lifetime, or five minutes before the
  // earliest expiry above it in the chain when that comes first (logged as a WARNING).
  base::TimePoint RenewalTime(const signer::CertificateBundle& bundle) const;

  const log::Logger logger_;
  const std::shared_ptr<bootstrap::Bootstrap> bootstrap_;
  const std::shared_ptr<signer::Signer> signer_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  bool signer_ready_ = false;  // guarded by mu_; set once
};

}  // namespace morwick::agent
