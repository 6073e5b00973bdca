// The file signer: keeps the signing bundle in memory and in a certificate file and a
// private-key file, and loads it from there when it holds none (after a restart, or
// when the files appear).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "runtime/change_signal.h"
#include "runtime/manager.h"
#include "runtime/runnable.h"
#include "signer/bundle_slot.h"
#include "signer/signer.h"

namespace morwick::signer {

// Thread safety: safe for concurrent use; Start runs once, on the manager's task.
class FileSigner : public Signer, public runtime::Runnable {
 public:
  // Names the logger "file" (with cert_file and key_file), watches both files,
  // registers the readiness check "signer/file" (ready once started and holding a
  // bundle) and adds the signer to `manager`. Errors of these steps are returned.
  static base::Result<std::shared_ptr<FileSigner>> New(const log::Logger& logger,
                                                       runtime::Interface& manager,
                                                       const config::CertificateAndKeyFiles& files);

  base::Status Cleanup() override;
  // The held bundle; without one, loads it from the files (a missing file gives a
  // NotExistError).
  base::Result<std::shared_ptr<const CertificateBundle>> Get(const base::Context& ctx) override;
  base::Result<SignResult> Sign(const base::Context& ctx, pki::CertificateTemplate& tmpl,
                                bool internal_use) override;
  base::Result<std::vector<uint8_t>> SignCRL(const base::Context& ctx,
                                             const pki::CRLTemplate& crl) override;
  // Writes both files (mode 600), then keeps the bundle. Keys that cannot be encoded
  // (keys on a device) cannot be stored.
  base::Status Store(const base::Context& ctx, CryptoBundle bundle) override;
  base::Status WaitForReady(const base::Context& ctx) override;

  // Until `ctx` ends, loads the bundle whenever a watched file changes and none is held.
  base::Status Start(const base::Context& ctx) override;

 private:
  FileSigner(log::Logger logger, std::string cert_file, std::string key_file);
  base::Result<CryptoBundle> Fetch() const;
  base::Status Persist(const CryptoBundle& bundle) const;

  const log::Logger logger_;
  const std::string cert_file_;
  const std::string key_file_;
  std::shared_ptr<runtime::ChangeSignal> changes_;
  BundleSlot slot_;
  std::atomic<bool> started_{false};
};

}  // namespace morwick::signer
