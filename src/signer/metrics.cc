/*
 * Passes each signer call to the wrapped signer first, then turns its result into Prometheus
 * labels and returns that result unchanged. The metric families are built once, on first use, and
 * shared by every MetricsSigner in the process. Signatures are also timed and, when a collector
 * was given, added to the usage counts of the certificate that signed.
 */
#include "signer/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <cmath>

#include "runtime/metrics_registry.h"

namespace morwick::signer {
namespace {

// 7 × 86400 s and, below, 90 × 86400 s. Both are inclusive upper bounds in LifetimeClass.
constexpr auto kSevenDays = std::chrono::seconds(604800);
constexpr auto kNinetyDays = std::chrono::seconds(7776000);

const char* Flag(bool value) { return value ? "1" : "0"; }

// The registry owns the families, so references are enough. The bucket bounds are kept beside them
// because a histogram family takes them on every Add, not when it is built.
struct Families {
  prometheus::Family<prometheus::Counter>& store;
  prometheus::Family<prometheus::Counter>& get;
  prometheus::Family<prometheus::Histogram>& sign_seconds;
  prometheus::Family<prometheus::Counter>& sign;
  prometheus::Histogram::BucketBoundaries buckets;
};

prometheus::Histogram::BucketBoundaries SignBuckets() {
  prometheus::Histogram::BucketBoundaries buckets;
  // Twenty bounds in seconds, each 1.75 times the last: 0.0001, 0.000175, and so on up to about
  // 4.1. Slower signatures land in the implicit +Inf bucket.
  for (int i = 0; i < 20; ++i) buckets.push_back(0.0001 * std::pow(1.75, i));
  return buckets;
}

const Families& Metrics() {
  // A function-local static is initialised once even when threads race here. It is never deleted,
  // so no destructor runs at exit while another thread may still be counting.
  static const Families* families = new Families{
      prometheus::BuildCounter()
          .Name("morwick_signer_store")
          .Help("Total number of signer attempts to store an intermediate signing certificate key "
                "pair. 'success' is 1 if there is no error, 0 otherwise.")
          .Register(runtime::Registry()),
      prometheus::BuildCounter()
          .Name("morwick_signer_get")
          .Help("Total number of signer attempts to get an existing intermediate signing "
                "certificate key pair. 'success' is 1 if there is no error, 0 otherwise. "
                "'not_exist_error' is 1 if the error was the pair did not exist, 0 otherwise.")
          .Register(runtime::Registry()),
      prometheus::BuildHistogram()
          .Name("morwick_signer_sign_seconds")
          .Help("Duration in seconds of the signer attempting to sign a request. 'success' is 1 "
                "if there is no error, 0 otherwise.")
          .Register(runtime::Registry()),
      prometheus::BuildCounter()
          .Name("morwick_signer_sign")
          .Help("Total number of signer attempts to sign a request. 'success' is 1 if there is no "
                "error, 0 otherwise.")
          .Register(runtime::Registry()),
      SignBuckets(),
  };
  return *families;
}

}  // namespace

std::string_view LifetimeClass(base::Duration lifetime) {
  if (lifetime <= kSevenDays) return kUltraShortLived;
  if (lifetime <= kNinetyDays) return kShortLived;
  return kLongLived;
}

void RegisterSignerMetrics() { Metrics(); }

MetricsSigner::MetricsSigner(const base::Clock& clock, std::shared_ptr<Signer> inner,
                             std::string signer_type,
                             std::shared_ptr<TalvexMetricsCollector> collector)
    : clock_(clock),
      inner_(std::move(inner)),
      signer_type_(std::move(signer_type)),
      collector_(std::move(collector)) {
  RegisterSignerMetrics();
}

base::Result<std::shared_ptr<const CertificateBundle>> MetricsSigner::Get(
    const base::Context& ctx) {
  auto result = inner_->Get(ctx);
  // Set only on a failure of that kind, so any other error reads success 0 and not_exist_error 0.
  const bool not_exist = !result && result.error().Is<NotExistError>();
  Metrics()
      .get.Add({{"type", signer_type_},
                {"success", Flag(result.has_value())},
                {"not_exist_error", Flag(not_exist)}})
      .Increment();
  return result;
}

base::Status MetricsSigner::Store(const base::Context& ctx, CryptoBundle bundle) {
  base::Status result = inner_->Store(ctx, std::move(bundle));
  Metrics().store.Add({{"type", signer_type_}, {"success", Flag(result.has_value())}}).Increment();
  return result;
}

base::Result<SignResult> MetricsSigner::Sign(const base::Context& ctx,
                                             pki::CertificateTemplate& tmpl, bool internal_use) {
  const base::TimePoint begin = clock_.Now();
  auto result = inner_->Sign(ctx, tmpl, internal_use);
  const base::TimePoint end = clock_.Now();
  if (internal_use) return result;

  // Read after the inner Sign, which may have clamped not-after, so the class follows the issued
  // lifetime: 100 days requested but clamped to 60 counts as short-lived.
  const std::string_view lifetime_class = LifetimeClass(tmpl.not_after - tmpl.not_before);
  const char* success = Flag(result.has_value());
  const Families& metrics = Metrics();
  metrics.sign_seconds.Add({{"type", signer_type_}, {"success", success}}, metrics.buckets)
      .Observe(std::chrono::duration<double>(end - begin).count());
  // Here "type" holds the lifetime class, while in the other three families it holds the signer
  // type.
  metrics.sign.Add({{"type", std::string(lifetime_class)}, {"success", success}}).Increment();
  if (result && result->bundle && collector_) {
    collector_->Inc(result->bundle->certificate_id, lifetime_class);
  }
  return result;
}

}  // namespace morwick::signer
