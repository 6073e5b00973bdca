/*
 * Serves signing from a bundle held in memory alone, and shares one such signer across the
 * process. The methods pass through to a BundleSlot, and reading or signing with an empty slot
 * gives a NotExistError. ProcessInMemorySigner builds the signer on the first successful call;
 * later calls return the same one after adding its readiness check to the manager they were given.
 */
#include "signer/inmemory.h"

#include <mutex>

#include "base/format.h"

namespace morwick::signer {

// slot_ copies the member, as the parameter has been moved from, so logger_ has to be initialised
// first.
InMemorySigner::InMemorySigner(log::Logger logger) : logger_(std::move(logger)), slot_(logger_) {}

base::Result<std::shared_ptr<InMemorySigner>> InMemorySigner::New(const log::Logger& logger,
                                                                  runtime::Interface& manager) {
  std::shared_ptr<InMemorySigner> signer(new InMemorySigner(logger.WithName("inmemory")));
  // Must come after the shared_ptr has taken ownership: before that weak_from_this is empty, and
  // the check would report not ready for good.
  if (auto checked = signer->AddReadyzCheck(manager); !checked) {
    return std::unexpected(checked.error());
  }
  return signer;
}

base::Status InMemorySigner::AddReadyzCheck(runtime::Interface& manager) {
  return manager.AddReadyzCheck(
      "signer/inmemory", [weak = weak_from_this()](const runtime::HttpRequest&) -> base::Status {
        auto self = weak.lock();
        if (self && self->slot_.ready()) return base::Ok();
        return base::Fail("not ready");
      });
}

base::Status InMemorySigner::Cleanup() { return slot_.Cleanup(); }

base::Result<std::shared_ptr<const CertificateBundle>> InMemorySigner::Get(const base::Context&) {
  // The shared_ptr is copied under the lock, so the caller's certificates survive a later Store or
  // Cleanup.
  return slot_.Read(
      [](const CryptoBundle* held) -> base::Result<std::shared_ptr<const CertificateBundle>> {
        if (held == nullptr) {
          return std::unexpected(NotExist("no in memory certificate private key bundle set"));
        }
        return held->certificate_bundle;
      });
}

base::Result<SignResult> InMemorySigner::Sign(const base::Context&, pki::CertificateTemplate& tmpl,
                                              bool) {
  // Signing happens inside the shared lock: other signers run alongside, while Store and Cleanup
  // wait until it is done.
  return slot_.Read([&](const CryptoBundle* held) -> base::Result<SignResult> {
    if (held == nullptr) return std::unexpected(NotExist("no crypto bundle available in memory"));
    return SignWithBundle(logger_, *held, tmpl);
  });
}

base::Result<std::vector<uint8_t>> InMemorySigner::SignCRL(const base::Context&,
                                                           const pki::CRLTemplate& crl) {
  return slot_.Read([&](const CryptoBundle* held) -> base::Result<std::vector<uint8_t>> {
    if (held == nullptr) return std::unexpected(NotExist("no crypto bundle available in memory"));
    return SignCRLWithBundle(*held, crl);
  });
}

base::Status InMemorySigner::Store(const base::Context&, CryptoBundle bundle) {
  // There is nothing to write, so this step cannot fail. It logs just before the slot takes the
  // bundle, still under the lock.
  return slot_.Store(std::move(bundle), [this](const CryptoBundle&) {
    logger_.Info("stored in memory certificate bundle");
    return base::Ok();
  });
}

base::Status InMemorySigner::WaitForReady(const base::Context& ctx) {
  // Only a Store can end this wait with success, as this signer does not load a bundle by itself.
  return slot_.WaitForReady(ctx);
}

base::Result<std::shared_ptr<InMemorySigner>> ProcessInMemorySigner(const log::Logger& logger,
                                                                    runtime::Interface& manager) {
  static std::mutex mu;
  // Never destroyed: the bundle must not be torn down by static destruction at exit.
  static auto* instance = new std::shared_ptr<InMemorySigner>();
  // Held over building and registration, so two first callers cannot build two signers.
  std::lock_guard lock(mu);
  if (!*instance) {
    auto built = InMemorySigner::New(logger, manager);
    // The instance stays null after a failure, so the next call tries to build it again.
    if (!built) return built;
    *instance = *built;
    return *instance;
  }
  // A later manager, as after a reload, needs the check registered with it too. The signer keeps
  // the logger of the call that built it.
  if (auto checked = (*instance)->AddReadyzCheck(manager); !checked) {
    return std::unexpected(checked.error());
  }
  return *instance;
}

}  // namespace morwick::signer
