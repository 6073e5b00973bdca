// Signing through the metrics layer against the bare in-memory signer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "pki/serial_number.h"
#include "pki/test_pki.h"
#include "runtime/manager.h"
#include "signer/inmemory.h"
#include "signer/metrics.h"

namespace morwick::signer {
namespace {

// One fixture serves both benchmarks and all their threads: an in-memory signer holding a single
// key and chain, a metrics signer wrapped around that same object, and a leaf template.
// BM_SignerSign picks the entry point by its flag, and both paths end in the same InMemorySigner,
// so the difference in time is the cost of the wrapper. The bundle must be stored before the first
// Sign, which SharedFixture sees to.
struct Fixture {
  std::shared_ptr<InMemorySigner> inmemory;
  std::shared_ptr<MetricsSigner> metrics;
  pki::CertificateTemplate leaf;
};

const Fixture& SharedFixture() {
  // Initialisation of a function-local static runs once even when two benchmark threads arrive
  // together; the second waits. The fixture is held by a plain pointer and never deleted, so no
  // destructor runs at exit.
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    // The signer is built from a reference to the manager, so the manager is static and outlives
    // this lambda.
    static auto manager = runtime::New(log::Logger(), 0);
    f->inmemory = *InMemorySigner::New(log::Logger(), *manager);
    f->metrics = std::make_shared<MetricsSigner>(base::SystemClock(), f->inmemory, "inmemory",
                                                 std::make_shared<TalvexMetricsCollector>());
    auto root_key = pki::testing::TestKey(0);
    auto key = pki::testing::TestKey(1);
    pki::testing::CertSpec root_spec;
    root_spec.cn = "root";
    root_spec.basic_constraints = "critical,CA:TRUE";
    auto root = pki::testing::MakeCert(root_spec, *root_key);
    pki::testing::CertSpec spec;
    spec.cn = "intermediate";
    auto intermediate = pki::testing::MakeCert(spec, *key, root, root_key.get());
    auto bundle = std::make_shared<CertificateBundle>();
    bundle->certificate_id = "bench";
    // The certificate of the stored key comes first, followed by its issuer.
    bundle->certificate = {intermediate, root};
    (void)f->inmemory->Store(base::Context::Background(), CryptoBundle{key, bundle});
    f->leaf.serial_number = *pki::SerialNumber();
    f->leaf.subject.common_name = "leaf";
    f->leaf.public_key = pki::testing::TestKey(2)->Public();
    f->leaf.not_before = std::chrono::system_clock::now();
    f->leaf.not_after = f->leaf.not_before + std::chrono::hours(24);
    f->leaf.dns_names = {"leaf.example"};
    return f;
  }();
  return *fixture;
}

void BM_SignerSign(benchmark::State& state, bool with_metrics) {
  const Fixture& fixture = SharedFixture();
  // The cast gives both branches the common type Signer&; the two classes alone offer the
  // conditional none.
  Signer& signer = with_metrics ? static_cast<Signer&>(*fixture.metrics) : *fixture.inmemory;
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    pki::CertificateTemplate tmpl = fixture.leaf;
    auto result = signer.Sign(ctx, tmpl, false);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

// Wall-clock time includes any waiting between threads, which CPU time would leave out.
BENCHMARK_CAPTURE(BM_SignerSign, inmemory, false)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_SignerSign, metrics, true)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace morwick::signer

BENCHMARK_MAIN();
