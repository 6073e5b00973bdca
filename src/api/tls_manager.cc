/*
 * Keeps a serving certificate current for one TCP server. Start loops on its own task:
 * MakeCertificate creates a key and has the signer certify it, the result replaces cert_ under the
 * lock, and the loop sleeps until renewal. Handshakes and readiness checks only read cert_ under a
 * shared lock, and WaitForCertificate blocks on the notification raised after the first store.
 * RegisterTLS wires this up: it adds the readiness check and the manager to the runtime and
 * returns the TLSSettings through which the server reaches the certificate.
 */
#include "api/tls_manager.h"

#include <openssl/x509.h>

#include <mutex>
#include <utility>

#include "base/format.h"
#include "keys/in_memory_key.h"
#include "pki/helpers.h"
#include "pki/parse_certificate.h"
#include "pki/serial_number.h"
#include "pki/template.h"

namespace morwick::api {
namespace {

// 0x0303 is 771 and 0x0304 is 772, the numbers used in the configuration.
constexpr int kTLS12 = 0x0303;
constexpr int kTLS13 = 0x0304;
constexpr auto kErrWaitTime = std::chrono::seconds(60);

base::Error NotReady() { return base::Error("not ready"); }

}  // namespace

TLSManager::TLSManager(log::Logger logger, std::vector<pki::IPAddress> ips,
                       std::vector<std::string> dns, std::shared_ptr<signer::Signer> signer,
                       const base::Clock& clock, base::Duration err_wait_time)
    : log_(std::move(logger)),
      ips_(std::move(ips)),
      dns_(std::move(dns)),
      signer_(std::move(signer)),
      clock_(clock),
      err_wait_time_(err_wait_time) {}

base::Status TLSManager::Start(const base::Context& ctx) {
  {
    std::unique_lock lock(lock_);
    if (started_) return base::Fail("already started");
    // Never reset, so a second Start fails even after the first has returned.
    started_ = true;
  }
  log_.Info("starting tls manager");
  if (auto ready = signer_->WaitForReady(ctx); !ready) {
    return base::Fail("waiting for signer: %w", ready.error());
  }
  for (;;) {
    log_.Info("signing tls certificate");
    // Runs without the lock, so handshakes go on with the previous certificate while a new one is
    // being signed.
    base::Result<Issued> issued = MakeCertificate(ctx);
    if (!issued) {
      // Ready() tells here whether a first certificate exists. Before that there is nothing to
      // serve and the failure ends Start; afterwards the old certificate stays in use and the
      // signing is tried again.
      if (!Ready()) return base::Fail("failed to sign tls certificate: %w", issued.error());
      log_.Error(issued.error(), "failed to sign tls certificate, retrying in 1 minute");
      // Sleep gives false when the context ends. That is a normal stop, so Start returns success.
      if (!clock_.Sleep(ctx, err_wait_time_)) {
        log_.Info("stopping tls manager");
        return base::Ok();
      }
      continue;
    }
    {
      std::unique_lock lock(lock_);
      cert_ = std::move(issued->credentials);
    }
    // Comes after cert_ is stored, so a woken waiter finds a certificate in GetCertificate.
    has_certificate_.Notify();
    log_.Info("signed tls certificate", "renewal_time", pki::FormatTime(issued->renewal_time));
    // For a certificate valid from 12:00 to 13:00, renewal at two thirds of the lifetime falls at
    // 12:40, a sleep of about 40 minutes.
    if (!clock_.Sleep(ctx, issued->renewal_time - clock_.Now())) {
      log_.Info("stopping tls manager");
      return base::Ok();
    }
    log_.Info("renewing tls certificate");
  }
}

base::Result<runtime::TlsCredentials> TLSManager::GetCertificate(
    const runtime::ClientHelloInfo&) const {
  std::shared_lock lock(lock_);
  if (!cert_) return std::unexpected(NotReady());
  // Returns a copy made under the lock. The copy shares ownership of the chain and key, so a
  // handshake can finish with them after a renewal has replaced cert_.
  return *cert_;
}

base::Status TLSManager::Ready() const {
  std::shared_lock lock(lock_);
  if (!cert_) return std::unexpected(NotReady());
  return base::Ok();
}

base::Status TLSManager::WaitForCertificate(const base::Context& ctx) const {
  return has_certificate_.Wait(ctx);
}

base::Result<TLSManager::Issued> TLSManager::MakeCertificate(const base::Context& ctx) const {
  // Every issuance gets a fresh key, so a renewal replaces the key together with the certificate.
  auto key = keys::GenerateECKey(keys::Curve::kP256);
  if (!key) return std::unexpected(key.error());
  auto serial = pki::SerialNumber();
  if (!serial) return base::Fail("failed to generate serial number: %w", serial.error());

  pki::CertificateTemplate tmpl;
  tmpl.serial_number = *serial;
  tmpl.public_key = (*key)->Public();
  tmpl.not_before = clock_.Now();
  tmpl.not_after = tmpl.not_before + kServingCertificateLifetime;
  tmpl.basic_constraints_valid = true;
  tmpl.is_ca = false;
  tmpl.key_usage = pki::kKeyUsageDigitalSignature | pki::kKeyUsageKeyEncipherment;
  tmpl.ext_key_usage = {pki::ExtKeyUsage::kServerAuth};
  tmpl.dns_names = dns_;
  tmpl.ip_addresses = ips_;

  auto signed_cert = signer_->Sign(ctx, tmpl, /*internal_use=*/true);
  if (!signed_cert) return std::unexpected(signed_cert.error());
  auto chain = pki::ParseCertificatePEM(signed_cert->pem);
  if (!chain) return std::unexpected(chain.error());

  Issued issued;
  for (const pki::Certificate& cert : *chain) {
    X509* x509 = cert.x509();
    if (x509 == nullptr) return base::Fail("failed to parse tls certificate");
    // The parsed certificate keeps its own reference and is gone when this function returns. The
    // extra one belongs to the credentials and is dropped by X509_free; the key below is handled
    // the same way.
    X509_up_ref(x509);
    issued.credentials.chain.emplace_back(x509, X509_free);
  }
  EVP_PKEY* pkey = (*key)->pkey();
  EVP_PKEY_up_ref(pkey);
  issued.credentials.private_key.reset(pkey, EVP_PKEY_free);
  // Uses the dates of the first certificate in the returned chain instead of the template's, so
  // the schedule follows what was really issued.
  issued.renewal_time =
      pki::CalculateRenewalTime(chain->front().NotBefore(), chain->front().NotAfter());
  return issued;
}

base::Result<int> MinTLSVersion(const std::optional<uint16_t>& configured, bool dev_mode) {
  // Tested first, so in development mode an unsupported configured value is ignored and not
  // reported.
  if (dev_mode) return kTLS12;
  if (!configured) return kTLS13;
  if (*configured != kTLS12 && *configured != kTLS13) {
    return base::Fail("not valid minTlsVersion: %d", *configured);
  }
  return static_cast<int>(*configured);
}

base::Result<std::shared_ptr<runtime::TlsConfigProvider>> RegisterTLS(
    const log::Logger& logger, std::string_view server_type, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer, const config::TLSServerSettings& config,
    bool dev_mode) {
  std::vector<pki::IPAddress> ips;
  // Without an address the certificate names only the configured DNS names; an address that does
  // not parse stops the setup before anything is registered.
  if (!config.ip_address.empty()) {
    std::optional<pki::IPAddress> ip = pki::ParseIPAddress(config.ip_address);
    if (!ip) return base::Fail("not parsable IP: %s", config.ip_address);
    ips.push_back(*ip);
  }
  // Owned jointly by the readiness check, the runtime manager and the returned settings, so it
  // lives until the last of them lets go.
  auto tls_manager =
      std::make_shared<TLSManager>(logger.WithName("tls"), std::move(ips), config.dns_names,
                                   std::move(signer), base::SystemClock(), kErrWaitTime);
  const std::string check = base::Sprintf("server/%s/tls", server_type);
  if (auto added = manager.AddReadyzCheck(
          check, [tls_manager](const runtime::HttpRequest&) { return tls_manager->Ready(); });
      !added) {
    return std::unexpected(added.error());
  }
  if (auto added = manager.Add(tls_manager); !added) return std::unexpected(added.error());
  auto min_version = MinTLSVersion(config.min_tls_version, dev_mode);
  if (!min_version) return std::unexpected(min_version.error());
  return std::make_shared<TLSSettings>(tls_manager, *min_version);
}

}  // namespace morwick::api
