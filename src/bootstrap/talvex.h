// The control-plane bootstrap: obtains the intermediate CA certificate from the
// control plane (Kova or ORB) with a key pair generated on the HSM, and, as a
// runnable, reports usage counts every minute, deletes the HSM key pairs of
// intermediates that the control plane declared inactive once a day, and on stop
// releases the signing bundle (destroying its key pair) and closes the HSM session.
#pragma once

#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/client_interface.h"
#include "bootstrap/new_client.h"
#include "config/config.h"
#include "keys/pkcs11_client.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "runtime/runnable.h"
#include "signer/signer.h"
#include "signer/usage_collector.h"

namespace morwick::bootstrap {

// How often usage counts are sent, and inactive key pairs deleted.
inline constexpr base::Duration kMetricsInterval = std::chrono::seconds(60);
inline constexpr base::Duration kInactiveIssuersInterval = std::chrono::hours(24);
// Polling of a pending issuance: every 500 ms, at most 1800 calls (about 15 minutes).
inline constexpr base::Duration kPollInterval = std::chrono::milliseconds(500);
inline constexpr int kMaxPollCalls = 1800;

// Thread safety: safe for concurrent use. Fetches, metric sends, inactive-issuer
// deletion and the shutdown exclude each other; a fetch holds the lock while it polls.
class Talvex : public Bootstrap, public runtime::Runnable {
 public:
  // The clock paces polling and the exporter; it must outlive the bootstrap.
  Talvex(const log::Logger& logger, std::shared_ptr<ClientInterface> client,
         config::BootstrapTalvex talvex_config, std::shared_ptr<signer::Signer> signer,
         std::shared_ptr<signer::TalvexMetricsCollector> collector, const base::Clock& clock);

  // Generates a key pair on the HSM, requests the intermediate for it and polls
  // until it is issued. Errors: "shutting down" once the exporter has stopped, the
  // client's errors, "failed to parse CA validity period: %w", the HSM's errors.
  base::Result<signer::CryptoBundle> Fetch(const base::Context& ctx,
                                           keys::Cleaner& cleaner) override;

  // The exporter (see the file comment). Returns "waiting for metrics exporter ready: %w"
  // when `ctx` ends before the first successful fetch, success otherwise.
  base::Status Start(const base::Context& ctx) override;

  // Success once a fetch has succeeded, else "not ready".
  base::Status Ready() const;

 private:
  base::Result<signer::CryptoBundle> FetchLocked(const base::Context& ctx,
                                                 keys::Cleaner& cleaner);
  struct GeneratedCSR {
    std::shared_ptr<keys::Signer> key;
    std::string pem;
  };
  base::Result<GeneratedCSR> GenerateCSR(const config::remote::SubCaProvider& provider,
                                         keys::Cleaner& cleaner);
  base::Status EnsurePKCS11Client(const config::remote::SubCaProvider& provider,
                                  const std::string& instance_name);
  // Polls a pending issuance every kPollInterval, up to kMaxPollCalls calls.
  IssuanceResult CompleteCertificateRequest(const base::Context& ctx, std::string pickup_id);
  base::Status SendMetrics(const base::Context& ctx);
  // Destroys the key pairs of the intermediates that the control plane reports as
  // inactive and reports which were destroyed. Nothing without an HSM client.
  void DeletePKCS11InactiveIssuers(const base::Context& ctx, keys::Client* pkcs11);
  // REQUIRES: mu_ held. Stops fetching, waits for fetched bundles to be stored or
  // cleaned up, releases the signer's bundle and closes the HSM session.
  void ShutdownLocked(const base::Context& ctx);

  const log::Logger log_;
  const std::shared_ptr<ClientInterface> client_;
  const config::BootstrapTalvex talvex_config_;
  const std::shared_ptr<signer::Signer> signer_;
  const std::shared_ptr<signer::TalvexMetricsCollector> talvex_metrics_collector_;
  const base::Clock& clock_;
  base::Notification ready_;

  std::mutex mu_;
  bool shutting_down_ = false;                      // guarded by mu_
  std::unique_ptr<keys::Client> pkcs11_client_;     // guarded by mu_; made by the first CSR

  // Bundles returned by Fetch whose Cleaner has not run yet (being stored or dropped).
  std::mutex in_flight_mu_;
  std::condition_variable in_flight_cv_;
  int in_flight_ = 0;  // guarded by in_flight_mu_
};

// The intermediate's common name: `instance_naming`, a space and `common_name`, with
// "{NAME}" environment placeholders of the whole text expanded.
std::string InstanceName(std::string_view instance_naming, std::string_view common_name);

namespace talvex {
// The Kova bootstrap with a client of its own ("failed to create NEB client: %w").
base::Result<std::shared_ptr<Bootstrap>> New(
    const log::Logger& logger, const config::BootstrapKova& config, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<signer::TalvexMetricsCollector> collector);
}  // namespace talvex

// The control-plane bootstrap with `client`; registers its readiness check
// "agent_sendMetrics" and adds it to `manager` as a runnable. Error: "issuer CSR
// instanceNaming must be specified".
base::Result<std::shared_ptr<Bootstrap>> NewTalvex(
    const log::Logger& logger, const config::BootstrapTalvex& config,
    runtime::Interface& manager, std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<signer::TalvexMetricsCollector> collector,
    std::shared_ptr<ClientInterface> client, const base::Clock& clock = base::SystemClock());

}  // namespace morwick::bootstrap
