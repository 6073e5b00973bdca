/*
 * Chooses the bootstrap for a configuration and counts its fetches. New refuses the two local
 * sources, has a Talvex bootstrap built for kova or orb, and passes it through WithFetchCounter.
 * The resulting wrapper hands Fetch to the inner bootstrap and adds one to a counter labelled by
 * type and outcome.
 */
#include "bootstrap/select.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <string>
#include <utility>

#include "base/format.h"
#include "bootstrap/talvex.h"
#include "runtime/metrics_registry.h"

namespace morwick::bootstrap {
namespace {

// The function-local static registers the family once, even when first calls race; later calls
// return the same reference.
prometheus::Family<prometheus::Counter>& FetchCounter() {
  static prometheus::Family<prometheus::Counter>& family =
      prometheus::BuildCounter()
          .Name("morwick_bootstrap_fetch")
          .Help(
              "Total number of bootstrap attempts for requesting intermediate signing "
              "certificates. 'success' is 1 if there is no error, 0 otherwise.")
          .Register(runtime::Registry());
  return family;
}

// Thread safety: no state beyond its constant fields; the counter is thread-safe.
class Middleware : public Bootstrap {
 public:
  Middleware(std::shared_ptr<Bootstrap> bootstrap, std::string bootstrap_type)
      : bootstrap_(std::move(bootstrap)), bootstrap_type_(std::move(bootstrap_type)) {}

  base::Result<signer::CryptoBundle> Fetch(const base::Context& ctx,
                                           keys::Cleaner& cleaner) override {
    // The result is only inspected for the label, so the caller gets the inner bundle or error
    // unchanged.
    base::Result<signer::CryptoBundle> bundle = bootstrap_->Fetch(ctx, cleaner);
    FetchCounter()
        .Add({{"type", bootstrap_type_}, {"success", bundle.has_value() ? "1" : "0"}})
        .Increment();
    return bundle;
  }

 private:
  const std::shared_ptr<Bootstrap> bootstrap_;
  const std::string bootstrap_type_;
};

}  // namespace

std::shared_ptr<Bootstrap> WithFetchCounter(std::shared_ptr<Bootstrap> inner,
                                            std::string bootstrap_type) {
  // Called for its side effect: the family is registered now and not at the first fetch.
  FetchCounter();
  return std::make_shared<Middleware>(std::move(inner), std::move(bootstrap_type));
}

base::Result<std::shared_ptr<Bootstrap>> New(
    const log::Logger& logger, const config::Bootstrap& config, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<signer::TalvexMetricsCollector> collector,
    std::shared_ptr<ClientInterface> client) {
  const log::Logger bootstrap_logger = logger.WithName("bootstrap");
  // The order decides when several sections are set: selfSigned or file beside kova is refused,
  // not ignored, and kova wins over orb.
  if (config.self_signed) {
    return base::Fail("selfsigned bootstrap is not allowed for pkcs11 supported morwick");
  }
  if (config.file) return base::Fail("file bootstrap is not allowed for pkcs11 supported morwick");
  if (config.kova) {
    auto kova = talvex::New(bootstrap_logger, *config.kova, manager, std::move(signer),
                            std::move(collector));
    if (!kova) return base::Fail(kova.error());
    return WithFetchCounter(*kova, "kova");
  }
  if (config.orb) {
    auto orb = NewTalvex(bootstrap_logger, *config.orb, manager, std::move(signer),
                         std::move(collector), std::move(client));
    if (!orb) return base::Fail(orb.error());
    return WithFetchCounter(*orb, "orb");
  }
  return base::Fail("no bootstrap providers defined");
}

}  // namespace morwick::bootstrap
