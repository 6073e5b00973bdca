// The in-memory signer: keeps the signing bundle in process memory only.
#pragma once

#include <memory>

#include "base/error.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "signer/bundle_slot.h"
#include "signer/signer.h"

namespace morwick::signer {

// Thread safety: safe for concurrent use.
class InMemorySigner : public Signer, public std::enable_shared_from_this<InMemorySigner> {
 public:
  // Names the logger "inmemory" and registers the readiness check "signer/inmemory"
  // (ready while a bundle is held) with `manager`.
  static base::Result<std::shared_ptr<InMemorySigner>> New(const log::Logger& logger,
                                                           runtime::Interface& manager);

  base::Status Cleanup() override;
  base::Result<std::shared_ptr<const CertificateBundle>> Get(const base::Context& ctx) override;
  base::Result<SignResult> Sign(const base::Context& ctx, pki::CertificateTemplate& tmpl,
                                bool internal_use) override;
  base::Result<std::vector<uint8_t>> SignCRL(const base::Context& ctx,
                                             const pki::CRLTemplate& crl) override;
  // Always succeeds.
  base::Status Store(const base::Context& ctx, CryptoBundle bundle) override;
  // Blocks until a bundle is held: after Cleanup, until the next Store.
  base::Status WaitForReady(const base::Context& ctx) override;

  // Registers the readiness check "signer/inmemory" with `manager`.
  base::Status AddReadyzCheck(runtime::Interface& manager);

 private:
  explicit InMemorySigner(log::Logger logger);

  const log::Logger logger_;
  BundleSlot slot_;
};

// The process-wide in-memory signer. The first call builds it; later calls (later runs
// of the agent, after a configuration reload) return the same instance, so a held
// bundle survives reloads unless it is cleaned up on the way. Every call registers the
// readiness check with its own `manager`, so each run's /readyz covers the signer.
base::Result<std::shared_ptr<InMemorySigner>> ProcessInMemorySigner(const log::Logger& logger,
                                                                    runtime::Interface& manager);

}  // namespace morwick::signer
