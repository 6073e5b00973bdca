// The serving TLS manager: keeps a short-lived server certificate, issued to the
// service itself from the signing bundle, for one TCP API server, renews it at two
// thirds of its lifetime, and hands the current one to every TLS handshake.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/notification.h"
#include "config/config.h"
#include "log/logger.h"
#include "pki/ip_address.h"
#include "runtime/manager.h"
#include "runtime/runnable.h"
#include "runtime/tls.h"
#include "signer/signer.h"

namespace morwick::api {

// Lifetime of every serving certificate.
inline constexpr auto kServingCertificateLifetime = std::chrono::hours(1);

// Thread safety: GetCertificate, Ready and WaitForCertificate run concurrently on
// handshake, readiness and listening tasks; Start runs once on its own task. Credentials are
// replaced whole, never changed.
class TLSManager : public runtime::Runnable {
 public:
  // `clock` must outlive the manager.
  TLSManager(log::Logger logger, std::vector<pki::IPAddress> ips, std::vector<std::string> dns,
             std::shared_ptr<signer::Signer> signer, const base::Clock& clock,
             base::Duration err_wait_time);

  // Waits for the signer, then keeps a current certificate until `ctx` ends.
  // Errors: "already started", "waiting for signer: %w", and, when the first
  // certificate cannot be made, "failed to sign tls certificate: %w". Later failures
  // are logged and retried after the error wait time, keeping the previous certificate.
  base::Status Start(const base::Context& ctx) override;

  // The current chain and key, whatever the client asked for; "not ready" before the
  // first certificate.
  base::Result<runtime::TlsCredentials> GetCertificate(const runtime::ClientHelloInfo& hello) const;

  // Success once a certificate exists, else "not ready".
  base::Status Ready() const;
  // Waits until a certificate exists (success) or `ctx` ends (its error).
  base::Status WaitForCertificate(const base::Context& ctx) const;

 private:
  struct Issued {
    runtime::TlsCredentials credentials;
    base::TimePoint renewal_time;
  };
  base::Result<Issued> MakeCertificate(const base::Context& ctx) const;

  const log::Logger log_;
  const std::vector<pki::IPAddress> ips_;
  const std::vector<std::string> dns_;
  const std::shared_ptr<signer::Signer> signer_;
  mutable std::shared_mutex lock_;
  std::optional<runtime::TlsCredentials> cert_;  // guarded by lock_
  base::Notification has_certificate_;           // raised with the first certificate
  bool started_ = false;                         // guarded by lock_
  const base::Clock& clock_;
  const base::Duration err_wait_time_;
};

// The TLS settings handed to a server: the minimum protocol version and the manager's
// certificate callback. Immutable; safe for concurrent use.
class TLSSettings : public runtime::TlsConfigProvider {
 public:
  TLSSettings(std::shared_ptr<const TLSManager> manager, int min_version)
      : manager_(std::move(manager)), min_version_(min_version) {}
  base::Result<runtime::TlsCredentials> GetCertificate(
      const runtime::ClientHelloInfo& hello) override {
    return manager_->GetCertificate(hello);
  }
  base::Status WaitForCertificate(const base::Context& ctx) override {
    return manager_->WaitForCertificate(ctx);
  }
  int MinVersion() const override { return min_version_; }

 private:
  const std::shared_ptr<const TLSManager> manager_;
  const int min_version_;
};

// The minimum protocol version: 771 (TLS 1.2) in development mode whatever is
// configured; otherwise `configured`, 772 (TLS 1.3) when absent.
// Error: "not valid minTlsVersion: %d" for a configured value other than 771 or 772.
base::Result<int> MinTLSVersion(const std::optional<uint16_t>& configured, bool dev_mode);

// Builds the manager of the server `server_type` ("rest", "grpc" or "iidrest"), adds
// the readiness check "server/<type>/tls" and the manager as a runnable, and returns
// the server's TLS settings. Errors: "not parsable IP: %s", "not valid minTlsVersion: %d",
// and the manager's own, unchanged.
base::Result<std::shared_ptr<runtime::TlsConfigProvider>> RegisterTLS(
    const log::Logger& logger, std::string_view server_type, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer, const config::TLSServerSettings& config, bool dev_mode);

}  // namespace morwick::api
