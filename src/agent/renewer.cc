/*
 * Keeps the signer supplied with a certificate and key for the length of a run. Start first
 * settles the signer, either by accepting the bundle it holds or by fetching one, then marks the
 * renewer ready and stays in the renewal loop until the context ends. Fetched bundles, first or
 * later, go through UpdateSignerWithBundle, which checks them before storing and returns the next
 * renewal time that drives the loop. The ready flag is the state shared with other tasks, so a
 * mutex guards it; the gauges are shared by the whole process.
 */
#include "agent/renewer.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/format.h"
#include "keys/cleaner.h"
#include "pki/chain.h"
#include "pki/helpers.h"
#include "process/service_notify.h"
#include "runtime/metrics_registry.h"

namespace morwick::agent {
namespace {

// Time left before the first expiry above the signing certificate, so that a replacement chain can
// be fetched while the old one still holds.
constexpr base::Duration kChainExpiryMargin = std::chrono::minutes(5);

struct Gauges {
  prometheus::Gauge& not_after;
  prometheus::Gauge& renew_time;
};

// Registered once per process; later agents (after a reload) reuse them.
const Gauges& RenewerGauges() {
  // The static is initialised once even if callers race, and it is never deleted, so the returned
  // reference stays good until the process ends.
  static const Gauges* gauges = new Gauges{
      prometheus::BuildGauge()
          .Name("morwick_agent_signing_certificate_not_after")
          .Help("The UNIX timestamp at which the current intermediate will expire.")
          .Register(runtime::Registry())
          .Add({}),
      prometheus::BuildGauge()
          .Name("morwick_agent_signing_certificate_renew_time")
          .Help("The UNIX timestamp at which morwick will start to attempt to renew the current "
                "intermediate.")
          .Register(runtime::Registry())
          .Add({}),
  };
  return *gauges;
}

// Drops fractions of a second: 12.9 seconds after the epoch becomes 12.
double UnixSeconds(base::TimePoint t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Shows the signing certificate now in the signer: the expiry gauge, and the status
// line the service manager shows (systemctl status).
void PublishInUse(const pki::Certificate& signing) {
  RenewerGauges().not_after.Set(UnixSeconds(signing.NotAfter()));
  process::NotifyStatus(base::Sprintf("serving with intermediate %q, expires %s",
                                      signing.SubjectCommonName(),
                                      pki::FormatTime(signing.NotAfter())));
}

// Runs the fetch's clean-ups on every way out of a scope.
class CleanupOnExit {
 public:
  CleanupOnExit() : cleaner_(keys::NewCleaner()) {}
  ~CleanupOnExit() { cleaner_.second(); }
  keys::Cleaner& cleaner() { return *cleaner_.first; }

 private:
  // The first part is handed to the fetch; the second is the function that the destructor calls.
  std::pair<std::shared_ptr<keys::Cleaner>, std::function<void()>> cleaner_;
};

}  // namespace

Renewer::Renewer(const log::Logger& logger, std::shared_ptr<bootstrap::Bootstrap> bootstrap,
                 std::shared_ptr<signer::Signer> signer, const base::Clock& clock)
    : logger_(logger.WithName("agent_renewer")),
      bootstrap_(std::move(bootstrap)),
      signer_(std::move(signer)),
      clock_(clock) {
  // Registers the gauges at construction, so they exist before the first certificate is known.
  RenewerGauges();
}

base::Status Renewer::Register(const log::Logger& logger, runtime::Interface& manager,
                               std::shared_ptr<bootstrap::Bootstrap> bootstrap,
                               std::shared_ptr<signer::Signer> signer) {
  auto renewer = std::make_shared<Renewer>(logger, std::move(bootstrap), std::move(signer),
                                           base::SystemClock());
  // The check holds a shared reference, so the renewer lives at least as long as the check that
  // calls it.
  if (auto added = manager.AddReadyzCheck(
          "agent_renewer", [renewer](const runtime::HttpRequest&) { return renewer->Ready(); });
      !added) {
    return added;
  }
  return manager.Add(renewer);
}

base::Status Renewer::Ready() const {
  std::lock_guard lock(mu_);
  if (!signer_ready_) return base::Fail("not ready");
  return base::Ok();
}

base::Status Renewer::Start(const base::Context& ctx) {
  const base::Result<base::TimePoint> renew_time = InitialiseSigner(ctx);
  if (!renew_time) return base::Fail("failed to initialise the signer: %w", renew_time.error());
  {
    // The lock covers the assignment only. WatchForRenewal blocks until the context ends, and
    // holding the mutex across it would block Ready for the whole run. The flag is not cleared
    // later, so a failed renewal does not make the renewer unready.
    std::lock_guard lock(mu_);
    signer_ready_ = true;
  }
  WatchForRenewal(ctx, *renew_time);
  return base::Ok();
}

base::Result<base::TimePoint> Renewer::InitialiseSigner(const base::Context& ctx) {
  const auto held = signer_->Get(ctx);
  if (!held) {
    // Only the signer's own "no bundle yet" answer means that a fetch is due.
    if (held.error().OwnKind<signer::NotExistError>() == nullptr) return base::Fail(held.error());
    // Declared before the bundle and therefore destroyed after it: the clean-ups run once the
    // bundle has been stored and this scope's copy released, or when a step fails.
    CleanupOnExit cleanup;
    logger_.Info("signer not ready, fetching from bootstrap");
    base::Result<signer::CryptoBundle> bundle = bootstrap_->Fetch(ctx, cleanup.cleaner());
    if (!bundle) return base::Fail(bundle.error());
    const base::Result<base::TimePoint> renew_time = UpdateSignerWithBundle(ctx, *bundle);
    if (!renew_time) return renew_time;
    // The first certificate is the signing one here, because UpdateSignerWithBundle has replaced
    // the bundle's chain with the ordered one.
    logger_.Info("fetched intermediate certificate from bootstrap", "CN",
                 bundle->certificate_bundle->certificate.front().SubjectCommonName());
    return renew_time;
  }

  const signer::CertificateBundle& bundle = **held;
  // A held chain that fails validation ends Start with an error; it does not lead to a fetch.
  if (auto valid = pki::ValidateCertificateChain(bundle.certificate); !valid) {
    return base::Fail(valid.error());
  }
  logger_.Info("signer ready, skipping fetch from bootstrap");
  PublishInUse(bundle.certificate.front());
  return RenewalTime(bundle);
}

// Changes nothing in the signer until every check has passed, so after a rejected bundle the
// signer keeps what it had. The caller's bundle, however, already holds the ordered chain once
// ordering succeeds.
base::Result<base::TimePoint> Renewer::UpdateSignerWithBundle(const base::Context& ctx,
                                                              signer::CryptoBundle& bundle) {
  if (bundle.private_key == nullptr || bundle.certificate_bundle == nullptr) {
    return base::Fail("the bootstrap returned an incomplete bundle");
  }
  auto ordered = pki::DeduplicateAndOrderCertificateChain(bundle.certificate_bundle->certificate);
  if (!ordered) return base::Fail(ordered.error());
  // Works on a copy, because the certificate bundle is held through a shared pointer and others
  // may be reading it.
  auto certificates = std::make_shared<signer::CertificateBundle>(*bundle.certificate_bundle);
  certificates->certificate = std::move(*ordered);
  bundle.certificate_bundle = certificates;

  // Must follow the ordering, which puts the signing certificate first; in an unordered chain the
  // key could be compared with a certificate above it.
  const base::Result<bool> matches = pki::PublicKeyMatchesCertificate(
      bundle.private_key->Public(), certificates->certificate.front());
  if (!matches) {
    return base::Fail("failed to match private key with signing certificate: %w", matches.error());
  }
  if (!*matches) {
    return base::Fail(
        "private key does not match the key for the bootstrapped signing "
        "certificate");
  }
  if (auto valid = pki::ValidateCertificateChain(certificates->certificate); !valid) {
    return base::Fail(valid.error());
  }
  if (auto stored = signer_->Store(ctx, bundle); !stored) {
    return base::Fail("failed to store crypto bundle: %s", stored.error());
  }
  PublishInUse(certificates->certificate.front());
  return RenewalTime(*certificates);
}

// The chain must not be empty: the first element is read and the rest is copied from the second
// on.
base::TimePoint Renewer::RenewalTime(const signer::CertificateBundle& bundle) const {
  const pki::Certificate& signing = bundle.certificate.front();
  const base::TimePoint planned =
      pki::CalculateRenewalTime(signing.NotBefore(), signing.NotAfter());
  const std::vector<pki::Certificate> above(bundle.certificate.begin() + 1,
                                            bundle.certificate.end());
  const auto [earliest, found] = pki::EarliestExpiration(above);
  // With a planned time of 12:00, an expiry above at 12:05 gives 12:00 and keeps the plan, while
  // one at 12:04 moves the renewal to 11:59.
  if (!found || earliest - kChainExpiryMargin >= planned) return planned;
  const base::TimePoint adjusted = earliest - kChainExpiryMargin;
  logger_.Info(
      "WARNING: the intermediate Morwick CA certificate outlives one or more certificates in its "
      "trust chain. Adjusting its renewal to occur 5m before its trust chain expires to allow "
      "fetching a replacement chain.",
      "original_renewal_time", pki::FormatTime(planned), "adjusted_renewal_time",
      pki::FormatTime(adjusted), "signing_certificate_expiration", pki::FormatTime(earliest));
  return adjusted;
}

std::pair<base::TimePoint, base::Status> Renewer::RenewCertificate(const base::Context& ctx) {
  logger_.Info("renewing signing certificate");
  // Taken before the fetch, so the retry delay after a failure counts from the start of the
  // attempt: a fetch that fails after 20 seconds is retried 10 seconds later.
  const base::TimePoint start = clock_.Now();
  CleanupOnExit cleanup;
  base::Result<signer::CryptoBundle> bundle = bootstrap_->Fetch(ctx, cleanup.cleaner());
  if (!bundle) {
    return {start + kRenewRetryDelay,
            base::Fail("failed to fetch new certificate for renewal: %w", bundle.error())};
  }
  logger_.Info("new certificate fetched from bootstrap");
  const base::Result<base::TimePoint> renew_time = UpdateSignerWithBundle(ctx, *bundle);
  if (!renew_time) {
    logger_.Error(renew_time.error(), "error updating signer with new certificate");
    return {start + kRenewRetryDelay,
            base::Fail("failed to update signer with renewed certificate: %w", renew_time.error())};
  }
  // The new bundle is already stored and in use, so this is no error. Returning its past renewal
  // time would make the loop fetch again without a pause; the delay counts from now instead.
  if (start > *renew_time) {
    logger_.Info("newly fetched certificate is already ready for renewal", "renew_time",
                 pki::FormatTime(*renew_time));
    return {clock_.Now() + kRenewRetryDelay, base::Ok()};
  }
  logger_.Info("signer certificate has been renewed");
  return {*renew_time, base::Ok()};
}

void Renewer::WatchForRenewal(const base::Context& ctx, base::TimePoint renew_time) {
  while (!ctx.Done()) {
    // Also set before a retry, so after a failure the gauge shows the time of the next attempt.
    RenewerGauges().renew_time.Set(UnixSeconds(renew_time));
    logger_.Info("waiting to renew certificate", "renew_time", pki::FormatTime(renew_time));
    // The difference is negative when the renewal is overdue. A false result ends the loop without
    // another attempt.
    if (!clock_.Sleep(ctx, renew_time - clock_.Now())) break;
    auto [next, renewed] = RenewCertificate(ctx);
    if (!renewed) logger_.Error(renewed.error(), "failed to renew certificate, retrying");
    renew_time = next;
  }
  logger_.Info("stopping certificate renewal");
}

}  // namespace morwick::agent
