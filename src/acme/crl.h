// The CRL of the ACME server (acme.crl): the certificates revoked over ACME that have
// not expired, in a CRL issued by the current intermediate and signed with its key
// through the signer (on the HSM). Served at <base URL>/acme/crl, the URL that issued
// certificates name in their CRL distribution points.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "signer/signer.h"

namespace morwick::acme {

// The path of the CRL on the ACME server's port.
inline constexpr char kCRLPath[] = "/acme/crl";

// Thread safety: safe for concurrent use; one CRL is signed at a time.
class CRLPublisher {
 public:
  // `validity` is the span from a CRL's thisUpdate to its nextUpdate; `clock` must
  // outlive the publisher.
  CRLPublisher(std::shared_ptr<Store> store, std::shared_ptr<signer::Signer> signer,
               const base::Clock* clock, base::Duration validity, log::Logger logger)
      : store_(std::move(store)),
        signer_(std::move(signer)),
        clock_(clock),
        validity_(validity),
        logger_(std::move(logger)) {}

  // The current CRL (DER). The last one is served again until a revocation is added or
  // drops out (on any replica of the store), the intermediate changes, or half of its
  // validity has passed; then a new one is signed, numbered above the last.
  // Errors: the store's, the signer's.
  base::Result<std::vector<uint8_t>> Current(const base::Context& ctx);

  // Answers a GET with the current CRL (application/pkix-crl); a failure is a
  // serverInternal problem, logged.
  runtime::HttpResponse Serve(const runtime::HttpRequest& request);

 private:
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<signer::Signer> signer_;
  const base::Clock* const clock_;
  const base::Duration validity_;
  const log::Logger logger_;

  std::mutex mu_;
  std::vector<uint8_t> der_;             // guarded by mu_; empty before the first
  std::vector<Revocation> revocations_;  // guarded by mu_: those in der_
  std::string certificate_id_;           // guarded by mu_: the intermediate that signed
  base::TimePoint this_update_;          // guarded by mu_
  uint64_t number_ = 0;                  // guarded by mu_
};

}  // namespace morwick::acme
