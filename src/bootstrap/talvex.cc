/*
 * Obtains the intermediate CA that the signer uses and looks after it until shutdown. Fetch reads
 * the remote configuration, makes a key pair through the PKCS#11 client, has a certificate issued
 * for it, polling while it is pending, and returns both as a bundle. Start waits for a first
 * success, then sends metrics and deletes the keys of inactive issuers at intervals until its
 * context ends, and shuts down. mu_ serialises fetches, ticks and the shutdown; in_flight_ counts
 * bundles whose fetcher has not settled them, which the shutdown waits for before it closes the
 * HSM session.
 */
#include "bootstrap/talvex.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/env_template.h"
#include "base/format.h"
#include "base/iso8601.h"
#include "base/secret.h"
#include "bootstrap/certificate_pending_error.h"
#include "keys/extra_cleanup.h"
#include "keys/generate.h"
#include "log/global.h"
#include "pki/certificate_request.h"
#include "pki/pem.h"

namespace morwick::bootstrap {
namespace {

// BasicConstraints { cA TRUE, pathLenConstraint 0 }.
const std::vector<uint8_t> kBasicConstraintsCA0 = {0x30, 0x06, 0x01, 0x01, 0xff, 0x02, 0x01, 0x00};
// KeyUsage: digitalSignature and keyCertSign.
const std::vector<uint8_t> kKeyUsageCertSign = {0x03, 0x02, 0x02, 0x84};

// How long the shutdown waits for fetched bundles to settle and for the clean-ups of
// key pairs before it closes the HSM session.
constexpr base::Duration kShutdownWait = std::chrono::seconds(30);
// Bounds the report sent when a key pair is destroyed. That report runs on a background context,
// so there is no outer deadline to end it.
constexpr base::Duration kCleanupReportTimeout = std::chrono::minutes(5);

// An empty text counts as blank, since all_of is true for an empty range. The lambda takes
// unsigned char because std::isspace is undefined for negative values other than EOF.
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

void AddIfNotBlank(std::vector<std::string>& values, const std::string& value) {
  if (!IsBlank(value)) values.push_back(value);
}

// One error for several: the single error itself, or "[a, b]" wrapping all of them.
base::Status Aggregate(const std::vector<base::Error>& errors) {
  if (errors.empty()) return base::Ok();
  if (errors.size() == 1) return base::Fail(errors.front());
  std::string text = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ", ";
    text += errors[i].message();
  }
  return base::Fail(base::Error(text + "]", errors));
}

std::vector<std::string> CommonNames(const std::vector<pki::Certificate>& chain) {
  std::vector<std::string> names;
  for (const pki::Certificate& cert : chain) names.push_back(cert.SubjectCommonName());
  return names;
}

}  // namespace

// Placeholders are expanded in the joined text, so both parts may hold them. Naming "prod" and
// common name "ca" give "prod ca". An empty naming would leave a leading space, but NewTalvex
// refuses blank naming.
std::string InstanceName(std::string_view instance_naming, std::string_view common_name) {
  return base::ExpandEnvPlaceholders(std::string(instance_naming) + " " + std::string(common_name));
}

Talvex::Talvex(const log::Logger& logger, std::shared_ptr<ClientInterface> client,
               config::BootstrapTalvex talvex_config, std::shared_ptr<signer::Signer> signer,
               std::shared_ptr<signer::TalvexMetricsCollector> collector, const base::Clock& clock)
    : log_(logger.WithName("talvex")),
      client_(std::move(client)),
      talvex_config_(std::move(talvex_config)),
      signer_(std::move(signer)),
      talvex_metrics_collector_(std::move(collector)),
      clock_(clock) {}

// The readiness check that NewTalvex registers: it fails until a first fetch has succeeded.
base::Status Talvex::Ready() const {
  if (!ready_.HasBeenNotified()) return base::Fail("not ready");
  return base::Ok();
}

base::Result<signer::CryptoBundle> Talvex::Fetch(const base::Context& ctx, keys::Cleaner& cleaner) {
  // Held for the whole fetch, polling included, so there is one fetch at a time, and ticks and the
  // shutdown wait for it.
  std::lock_guard lock(mu_);
  base::Result<signer::CryptoBundle> bundle = FetchLocked(ctx, cleaner);
  if (bundle) {
    // The shutdown waits until the caller has stored or dropped this bundle (it runs
    // `cleaner` then), so that releasing the signer's bundle also covers this one.
    {
      // Counted while mu_ is still held. ShutdownLocked runs under mu_ too, so it cannot see a
      // zero count between a successful fetch and this increment.
      std::lock_guard in_flight(in_flight_mu_);
      ++in_flight_;
    }
    // The flag is shared by all copies of this function, so a bundle is taken off the count once
    // however often its clean-up runs, and in_flight_ cannot drop below the number of open
    // bundles. `this` is captured bare, so the object has to outlive the cleaner's functions.
    cleaner.AddCleanupFunc([this, settled = std::make_shared<std::once_flag>()] {
      std::call_once(*settled, [this] {
        std::lock_guard in_flight(in_flight_mu_);
        --in_flight_;
        in_flight_cv_.notify_all();
      });
    });
  }
  return bundle;
}

base::Result<signer::CryptoBundle> Talvex::FetchLocked(const base::Context& ctx,
                                                       keys::Cleaner& cleaner) {
  // The flag is set under mu_, so a fetch that gets the lock after the shutdown stops here and
  // cannot make a key pair once the session is closed.
  if (shutting_down_) return base::Fail("shutting down");

  base::Result<config::remote::CAIssuerConfiguration> document = client_->GetConfiguration(ctx);
  if (!document) return base::Fail(document.error());
  const config::remote::SubCaProvider& provider = document->sub_ca_provider;

  // Stays unset when the document names no period, and the request then carries none. Otherwise
  // the text is an ISO 8601 duration, such as P90D for ninety days, and one that cannot be parsed
  // ends the fetch before a key is generated.
  std::optional<base::Duration> validity;
  if (!provider.validity_period.empty()) {
    auto period = base::ParseIso8601Duration(provider.validity_period);
    if (!period) return base::Fail("failed to parse CA validity period: %w", period.error());
    auto nominal = base::NominalDuration(*period);
    if (!nominal) return base::Fail("failed to parse CA validity period: %w", nominal.error());
    validity = *nominal;
  }

  base::Result<GeneratedCSR> csr = GenerateCSR(provider, cleaner);
  // Wiped right after GenerateCSR, the step that may hand the PIN to the PKCS#11 client, and
  // before its result is tested, so the failure path is covered. It goes through `document`
  // because `provider` is a const view of the same object.
  if (document->sub_ca_provider.pkcs11) base::CleanseString(document->sub_ca_provider.pkcs11->pin);
  if (!csr) return base::Fail(csr.error());

  // The cast gives null for a key that exposes no PKCS#11 ID. The request then carries a default
  // ID, and no clean-up report is attached below.
  auto hsm_key = std::dynamic_pointer_cast<keys::SignerWithPKCS11KeyPairID>(csr->key);
  const keys::PKCS11KeyPairID key_pair_id =
      hsm_key ? hsm_key->PKCS11KeyPairID() : keys::PKCS11KeyPairID();

  IssuanceResult result =
      client_->RequestIntermediateCertificate(ctx, csr->pem, key_pair_id, validity);
  // Names the request in the log where the control plane gives no certificate ID (ORB).
  std::string pickup_id;
  if (!result.chain) {
    if (const auto* pending = result.chain.error().As<CertificatePendingError>()) {
      // Copied out first, because the assignment to result.chain below replaces the error that
      // `pending` was taken from.
      pickup_id = pending->pickup_id;
      IssuanceResult polled = CompleteCertificateRequest(ctx, pickup_id);
      // The ID of the first answer survives an empty one from polling: "a1" then "" keeps "a1",
      // while "" then "b2" gives "b2".
      if (!polled.certificate_id.empty()) result.certificate_id = polled.certificate_id;
      result.chain = std::move(polled.chain);
    }
  }

  std::shared_ptr<keys::Signer> key = csr->key;
  // Stands before the chain check, so a key whose request got an ID but no certificate has the
  // report attached as well.
  if (!result.certificate_id.empty() && hsm_key) {
    // Destroying this key pair is reported to the control plane for this certificate.
    key = keys::SignerWithExtraCleanup(
        hsm_key,
        [client = client_, id = result.certificate_id](bool previous_cleanups_succeeded) {
          // After a failed clean-up the key pair may still be on the device, so nothing is
          // reported, and skipping the report counts as success.
          if (!previous_cleanups_succeeded) return base::Ok();
          // The context of the fetch may have ended long before the key is released, hence the
          // background context. The client is captured as a shared pointer, so the report does not
          // depend on this object still existing.
          auto [report_ctx, cancel] =
              base::WithTimeout(base::Context::Background(), kCleanupReportTimeout);
          base::Status reported = client->RegisterPKCS11IssuerCleanups(report_ctx, {id});
          cancel();
          return reported;
        },
        &cleaner, log_);
  }
  if (!result.chain) return base::Fail(result.chain.error());

  const auto common_names = CommonNames(*result.chain);
  if (pickup_id.empty()) {
    log_.Info("issued intermediate certificate", "id", result.certificate_id, "CNs", common_names);
  } else {
    log_.Info("issued intermediate certificate", "id", result.certificate_id, "CNs", common_names,
              "pickupID", pickup_id);
  }
  // Reached only with a certificate chain in hand. It lets Start go on to its periodic work.
  ready_.Notify();
  auto bundle = std::make_shared<signer::CertificateBundle>();
  bundle->certificate_id = result.certificate_id;
  bundle->certificate = std::move(*result.chain);
  return signer::CryptoBundle{std::move(key), std::move(bundle)};
}

base::Status Talvex::EnsurePKCS11Client(const config::remote::SubCaProvider& provider,
                                        const std::string& instance_name) {
  // The first successful call decides: the client is kept, so a later change of PIN, partition or
  // library settings has no effect on it. A failed call leaves it unset, and the next fetch tries
  // again.
  if (pkcs11_client_) return base::Ok();
  keys::ClientOptions options;
  std::string pin;
  if (provider.pkcs11) {
    const config::remote::PKCS11Configuration& remote = *provider.pkcs11;
    // The local pkcs11 section is needed only when the remote document enables signing; without
    // signing, the driver path and session count keep their defaults.
    if (remote.signing_enabled) {
      if (!talvex_config_.pkcs11) {
        return base::Fail(
            "HSM is set to 'required' on the Morwick Sub CA provider %q, but the configuration "
            "is missing the required 'pkcs11' field",
            provider.name);
      }
      if (talvex_config_.pkcs11->client_library_path.empty()) {
        return base::Fail(
            "HSM is set to 'required' on the Morwick Sub CA provider %s, but the configuration "
            "is missing the required 'pkcs11.clientLibraryPath' field",
            provider.name);
      }
      options.driver_path = talvex_config_.pkcs11->client_library_path;
      options.sessions = static_cast<size_t>(talvex_config_.pkcs11->signing_sessions);
    }
    options.partition_label = remote.partition_label;
    options.partition_serial_number = remote.partition_serial_number;
    options.signing_enabled = remote.signing_enabled;
    options.allowed_digests = remote.allowed_client_libraries;
    // A copy that is moved into the client below; FetchLocked wipes the one in the document.
    pin = remote.pin;
  }
  options.instance_name = instance_name;
  auto client = keys::Client::New(std::move(options), std::move(pin), log_);
  if (!client) return base::Fail(client.error());
  pkcs11_client_ = std::move(*client);
  return base::Ok();
}

base::Result<Talvex::GeneratedCSR> Talvex::GenerateCSR(
    const config::remote::SubCaProvider& provider, keys::Cleaner& cleaner) {
  log_.Info("generate certificate signing request");
  // One name serves as the common name of the request and as the instance name of the PKCS#11
  // client.
  const std::string common_name = InstanceName(
      talvex_config_.csr ? talvex_config_.csr->instance_naming : "", provider.common_name);
  // Has to come before key generation, which uses pkcs11_client_.
  if (auto created = EnsurePKCS11Client(provider, common_name); !created) {
    return base::Fail(created.error());
  }

  log_.Info("generating key pair on external pkcs11 device");
  auto key_config = keys::ParseKeyConfig(provider.key_algorithm);
  if (!key_config) return base::Fail(key_config.error());
  auto key =
      keys::GeneratePrivateKey(*key_config, {keys::WithPKCS11(pkcs11_client_.get(), &cleaner)});
  if (!key) return base::Fail(key.error());
  // Derived from the same configuration as the key, so the request is signed with an algorithm
  // that fits the key.
  auto signature_algorithm = key_config->SignatureAlgorithm();
  if (!signature_algorithm) return base::Fail(signature_algorithm.error());

  pki::CertificateRequestTemplate tmpl;
  // Blank attributes are left out, so the subject has no empty entries for them. The common name
  // is set without this test.
  AddIfNotBlank(tmpl.subject.country, provider.country);
  AddIfNotBlank(tmpl.subject.organization, provider.organization);
  AddIfNotBlank(tmpl.subject.organizational_unit, provider.organizational_unit);
  AddIfNotBlank(tmpl.subject.locality, provider.locality);
  AddIfNotBlank(tmpl.subject.province, provider.state_or_province);
  tmpl.subject.common_name = common_name;
  // The request asks for a CA that may issue end-entity certificates but no further CAs; both
  // extensions are marked critical.
  tmpl.extra_extensions = {
      pki::Extension{"2.5.29.19", true, kBasicConstraintsCA0},
      pki::Extension{"2.5.29.15", true, kKeyUsageCertSign},
  };
  tmpl.signature_algorithm = *signature_algorithm;
  auto der = pki::CreateCertificateRequest(tmpl, **key);
  if (!der) return base::Fail(der.error());
  return GeneratedCSR{*key, pki::EncodePem("CERTIFICATE REQUEST", *der)};
}

IssuanceResult Talvex::CompleteCertificateRequest(const base::Context& ctx, std::string pickup_id) {
  const log::Logger logger = log::FromContext(ctx);
  // Asks at least once and at most kMaxPollCalls times, with a sleep between calls. With a limit
  // of 3, the calls happen at waits 0, 1 and 2, with two sleeps, and the third pending answer is
  // returned as the result.
  for (int waits = 0;; ++waits) {
    IssuanceResult result = client_->RetrieveIntermediateCertificate(ctx, pickup_id);
    // A certificate, or an error other than pending, ends the polling at once.
    if (result.chain || !result.chain.error().Is<CertificatePendingError>()) return result;
    if (waits >= kMaxPollCalls - 1) {
      logger.Error(result.chain.error(), "failed to converge to an issued state");
      return result;
    }
    logger.Error(result.chain.error(), "certificate is not ready yet, will retry");
    // A sleep cut short by the context ends the polling too; the caller then gets the last pending
    // error.
    if (!clock_.Sleep(ctx, kPollInterval)) return result;
  }
}

base::Status Talvex::SendMetrics(const base::Context& ctx) {
  // Errors are gathered and joined at the end, so a failure in one step does not keep the later
  // ones from running.
  std::vector<base::Error> errors;
  std::string active_id;
  // Having no bundle yet is a normal state, so NotExistError is not recorded and active_id just
  // stays empty.
  if (auto held = signer_->Get(ctx)) {
    active_id = (*held)->certificate_id;
  } else if (!held.error().Is<signer::NotExistError>()) {
    errors.push_back(base::Errorf("failed to get signer bundle: %w", held.error()));
  }
  auto published = talvex_metrics_collector_->Publish(
      [&](const std::string& id, const signer::TalvexMetricsEntry& entry) {
        // active_id is the certificate still to be reported. With "a" active and entries for "a"
        // and "b", both are sent and no zeros follow; with an entry for "b" alone, "a" is sent
        // with zeros afterwards. It is cleared before the send, so a failed send is not followed
        // by zeros for the same certificate.
        if (id == active_id) active_id.clear();
        return client_->SendIntermediateCertificateMetrics(
            ctx, id, entry.long_lived, entry.short_lived, entry.ultra_short_lived);
      });
  if (!published) errors.push_back(base::Errorf("failed to send metrics: %w", published.error()));
  if (!active_id.empty()) {
    // The active intermediate is reported every minute, with zeros when idle.
    if (auto sent = client_->SendIntermediateCertificateMetrics(ctx, active_id, 0, 0, 0); !sent) {
      errors.push_back(
          base::Errorf("failed to send metrics for active certificate: %w", sent.error()));
    }
  }
  return Aggregate(errors);
}

// Works on a best-effort basis: failures are logged and not returned, so they do not stop Start.
void Talvex::DeletePKCS11InactiveIssuers(const base::Context& ctx, keys::Client* pkcs11) {
  if (pkcs11 == nullptr) return;
  auto issuers = client_->GetPKCS11InactiveIssuers(ctx);
  if (!issuers) {
    log_.Error(issuers.error(), "failed to get inactive issuers");
    return;
  }
  if (issuers->empty()) return;
  log_.Info("starting pkcs11 inactive issuers cleanup");
  std::vector<std::string> deleted;
  for (const PKCS11InactiveIssuer& issuer : *issuers) {
    log_.Info(base::Sprintf("will delete object for id %s", issuer.pkcs11_key_pair_id));
    auto destroyed = pkcs11->DeleteObjectsByID(keys::PKCS11KeyPairID(issuer.pkcs11_key_pair_id));
    if (!destroyed.status) {
      log_.Error(destroyed.status.error(), "failed to delete objects by id");
      // A failed issuer is skipped and left out of `deleted`, so the control plane is not told
      // that a key is gone when it may still be on the device.
      continue;
    }
    deleted.push_back(issuer.intermediate_certificate_id);
  }
  if (!deleted.empty()) {
    if (auto sent = client_->RegisterPKCS11IssuerCleanups(ctx, deleted); !sent) {
      log_.Error(sent.error(), "failed to send pkcs11 issuers cleanup");
    }
  }
  log_.Info(
      base::Sprintf("data for %d inactive issuers have been deleted from pkcs11 external "
                    "device",
                    deleted.size()));
  log_.Info("pkcs11 inactive issuers cleanup completed");
}

// The caller holds mu_. The order matters: refuse new fetches, wait for bundles in flight, release
// the signer's bundle, then close the session, since the clean-up of key pairs has to come before
// the session ends.
void Talvex::ShutdownLocked(const base::Context& ctx) {
  shutting_down_ = true;
  // `ctx` has normally ended by now, and a timeout derived from it directly would be over at once,
  // hence WithoutCancel. The one budget covers the wait and the close: 12 seconds spent waiting
  // leave 18 for CloseSession.
  auto [wait_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kShutdownWait);
  {
    // Bundles already fetched are being stored or dropped by their fetcher; wait so
    // that the release below also covers a bundle stored right now.
    auto wake = wait_ctx.AfterDone([this] {
      // The end of a context does not wake a condition variable, so this does. Taking the mutex
      // keeps the notification from falling between the waiter's test and its sleep, where it
      // would be lost.
      std::lock_guard inner(in_flight_mu_);
      in_flight_cv_.notify_all();
    });
    std::unique_lock lock(in_flight_mu_);
    // When the time runs out the shutdown goes on, even with bundles still open.
    in_flight_cv_.wait(lock, [&] { return in_flight_ == 0 || wait_ctx.Done(); });
  }
  // A failure here is only logged, so that the session is still closed.
  if (auto cleaned = signer_->Cleanup(); !cleaned) {
    log_.Error(cleaned.error(), "failed to cleanup signer");
  }
  if (pkcs11_client_) {
    if (auto closed = pkcs11_client_->CloseSession(wait_ctx); !closed) {
      log_.Error(closed.error(), "failed to close pkcs11 client session");
    }
  }
  cancel();
}

base::Status Talvex::Start(const base::Context& ctx) {
  const base::TimePoint started = clock_.Now();
  // Both deadlines count from the start and not from readiness, so after a slow first fetch a tick
  // may already be due when the loop begins.
  base::TimePoint next_metrics = started + kMetricsInterval;
  base::TimePoint next_cleanup = started + kInactiveIssuersInterval;
  log_.Info("starting metrics exporter");

  // When the context ends before any fetch succeeds, the shutdown still runs, because a failed
  // fetch may have created the PKCS#11 client. No metrics are sent on this path.
  if (auto ready = ready_.Wait(ctx); !ready) {
    std::lock_guard lock(mu_);
    ShutdownLocked(ctx);
    return base::Fail("waiting for metrics exporter ready: %w", ready.error());
  }
  keys::Client* pkcs11 = nullptr;
  {
    std::lock_guard lock(mu_);  // the client is made once, by the first fetch, and kept
    pkcs11 = pkcs11_client_.get();
  }
  // The first clean-up follows readiness directly, without waiting for an interval. It runs
  // without mu_, so it does not hold up fetches; the pointer stays valid because the client is not
  // replaced once made.
  DeletePKCS11InactiveIssuers(ctx, pkcs11);

  // Wakes at the nearer deadline and sends metrics on every wake-up, even if just the clean-up was
  // due. With a 60-second interval and a wake-up at 185 seconds, a deadline of 60 moves on to 240,
  // so the ticks at 120 and 180 are dropped.
  while (clock_.Sleep(ctx, std::min(next_metrics, next_cleanup) - clock_.Now())) {
    const base::TimePoint now = clock_.Now();
    std::lock_guard lock(mu_);
    if (now >= next_cleanup) DeletePKCS11InactiveIssuers(ctx, pkcs11_client_.get());
    if (auto sent = SendMetrics(ctx); !sent) log_.Error(sent.error(), "failed to send metrics");
    // Like a ticker, a tick that was missed is dropped rather than made up for.
    while (next_metrics <= now) next_metrics += kMetricsInterval;
    while (next_cleanup <= now) next_cleanup += kInactiveIssuersInterval;
  }

  std::lock_guard lock(mu_);
  shutting_down_ = true;
  // The last counts go out before ShutdownLocked, because SendMetrics asks the signer for the
  // active certificate and the shutdown releases it. `ctx` has ended, so the send needs a context
  // without its cancellation.
  if (auto sent = SendMetrics(base::WithoutCancel(ctx)); !sent) {
    log_.Error(sent.error(), "failed to send metrics");
  }
  log_.Info("stopping metrics exporter");
  ShutdownLocked(ctx);
  return base::Ok();
}

}  // namespace morwick::bootstrap

namespace morwick::bootstrap {

base::Result<std::shared_ptr<Bootstrap>> NewTalvex(
    const log::Logger& logger, const config::BootstrapTalvex& config, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<signer::TalvexMetricsCollector> collector,
    std::shared_ptr<ClientInterface> client, const base::Clock& clock) {
  // Refused before anything is registered with the manager.
  if (!config.csr || IsBlank(config.csr->instance_naming)) {
    return base::Fail("issuer CSR instanceNaming must be specified");
  }
  auto talvex = std::make_shared<Talvex>(logger, std::move(client), config, std::move(signer),
                                         std::move(collector), clock);
  // One object serves as readiness check, as runnable and as the returned bootstrap. The lambda
  // shares ownership, so the check can be called for as long as the manager keeps it.
  if (auto added = manager.AddReadyzCheck(
          "agent_sendMetrics", [talvex](const runtime::HttpRequest&) { return talvex->Ready(); });
      !added) {
    return base::Fail(added.error());
  }
  if (auto added = manager.Add(talvex); !added) return base::Fail(added.error());
  return std::shared_ptr<Bootstrap>(talvex);
}

}  // namespace morwick::bootstrap

namespace morwick::bootstrap::talvex {

base::Result<std::shared_ptr<Bootstrap>> New(
    const log::Logger& logger, const config::BootstrapKova& config, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<signer::TalvexMetricsCollector> collector) {
  // A section with only kova set sends NewClient down its kova branch, which does not read the
  // last two arguments.
  config::Bootstrap section;
  section.kova = config;
  auto client = NewClient(logger, section, "", "");
  if (!client) return base::Fail("failed to create NEB client: %w", client.error());
  return NewTalvex(logger, config, manager, std::move(signer), std::move(collector), *client);
}

}  // namespace morwick::bootstrap::talvex
