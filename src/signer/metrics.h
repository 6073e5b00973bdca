// The metrics layer around a signer: counts stores, gets and signatures for the
// metrics endpoint, and every issued certificate for the usage counts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "signer/signer.h"
#include "signer/usage_collector.h"

namespace morwick::signer {

// The lifetime class of a certificate valid for `lifetime` (not-after minus not-before):
// kUltraShortLived up to 7 days, kShortLived up to 90 days, kLongLived beyond.
std::string_view LifetimeClass(base::Duration lifetime);

// Registers the signer metrics (morwick_signer_store, morwick_signer_get,
// morwick_signer_sign_seconds, morwick_signer_sign) with the process registry; safe to
// call more than once.
void RegisterSignerMetrics();

// Thread safety: keeps no state of its own; safe for concurrent use.
class MetricsSigner : public Signer {
 public:
  // `signer_type` is "file" or "inmemory". `clock` and `collector` must outlive this.
  MetricsSigner(const base::Clock& clock, std::shared_ptr<Signer> inner, std::string signer_type,
                std::shared_ptr<TalvexMetricsCollector> collector);

  base::Status Cleanup() override { return inner_->Cleanup(); }
  base::Result<std::shared_ptr<const CertificateBundle>> Get(const base::Context& ctx) override;
  // Certificates for internal use are signed without being counted anywhere.
  base::Result<SignResult> Sign(const base::Context& ctx, pki::CertificateTemplate& tmpl,
                                bool internal_use) override;
  // CRLs are signed without being counted.
  base::Result<std::vector<uint8_t>> SignCRL(const base::Context& ctx,
                                             const pki::CRLTemplate& crl) override {
    return inner_->SignCRL(ctx, crl);
  }
  base::Status Store(const base::Context& ctx, CryptoBundle bundle) override;
  base::Status WaitForReady(const base::Context& ctx) override { return inner_->WaitForReady(ctx); }

 private:
  const base::Clock& clock_;
  const std::shared_ptr<Signer> inner_;
  const std::string signer_type_;
  const std::shared_ptr<TalvexMetricsCollector> collector_;
};

}  // namespace morwick::signer
