// The Signer interface: holds the signing bundle and signs certificate templates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pki/crl.h"
#include "pki/template.h"
#include "signer/bundle.h"

namespace morwick::signer {

// The kind of the error that means no bundle is held yet. The renewer falls back to a
// bootstrap fetch on it, and only on it.
struct NotExistError {
  std::string message;
};
// An error with `message` of kind NotExistError.
base::Error NotExist(std::string message);

struct SignResult {
  // The bundle that signed.
  std::shared_ptr<const CertificateBundle> bundle;
  // The new certificate followed by the non-self-signed certificates of the signing
  // chain, as PEM.
  std::string pem;
};

// Thread safety: implementations are safe for concurrent use; Store and Cleanup never
// replace a bundle while a Sign runs.
class Signer {
 public:
  virtual ~Signer() = default;

  // Drops the held bundle and cleans it up; returns the clean-up error.
  virtual base::Status Cleanup() = 0;
  // The held bundle's certificates, or a NotExistError (or another error).
  virtual base::Result<std::shared_ptr<const CertificateBundle>> Get(
      const base::Context& ctx) = 0;
  // Signs `tmpl` with the held bundle; the template is changed in place (not-after
  // clamped to the chain, not a CA). `internal_use` marks certificates that the service
  // issues to itself: they are left out of every metric and usage count.
  virtual base::Result<SignResult> Sign(const base::Context& ctx, pki::CertificateTemplate& tmpl,
                                        bool internal_use) = 0;
  // Signs `crl` with the held bundle: its signing certificate is the CRL's issuer, its
  // key signs (pki::SignCRL). A NotExistError (or another error) without a bundle.
  virtual base::Result<std::vector<uint8_t>> SignCRL(const base::Context& ctx,
                                                     const pki::CRLTemplate& crl) = 0;
  // Makes `bundle` the held bundle.
  virtual base::Status Store(const base::Context& ctx, CryptoBundle bundle) = 0;
  // Waits until the signer holds (or has held) a bundle, or until `ctx` ends (its error).
  virtual base::Status WaitForReady(const base::Context& ctx) = 0;
};

}  // namespace morwick::signer
