/*
 * Builds, caches and serves the signed list of revoked certificates. Serve passes a GET to
 * Current, which reads the revocations and the signer's bundle on each call, then takes the lock
 * and either returns the cached DER or signs a new CRL. The cached fields change together and only
 * after signing succeeds, so a failure keeps the former CRL and its number.
 */
#include "acme/crl.h"

#include <algorithm>
#include <chrono>

#include "acme/metrics.h"
#include "acme/problem.h"
#include "base/format.h"
#include "pki/crl.h"

namespace morwick::acme {

base::Result<std::vector<uint8_t>> CRLPublisher::Current(const base::Context& ctx) {
  const base::TimePoint now = clock_->Now();
  auto revocations = store_->ListRevocations(UnixSeconds(now));
  if (!revocations) return base::Fail(revocations.error());
  auto bundle = signer_->Get(ctx);
  if (!bundle) return base::Fail(bundle.error());
  std::lock_guard lock(mu_);
  // With a validity of 24 hours the cached CRL is reused for less than 12, so a served CRL has
  // more than 12 hours left before its nextUpdate.
  if (!der_.empty() && *revocations == revocations_ &&
      (*bundle)->certificate_id == certificate_id_ && now < this_update_ + validity_ / 2) {
    return der_;
  }
  pki::CRLTemplate tmpl;
  // Numbers follow the clock (in milliseconds), so that replicas signing in turn keep
  // them growing too.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // With number_ at 1000, a clock at 900 ms gives 1001 and one at 5000 ms gives 5000. A time
  // before the epoch counts as 0, since a negative count would become a huge unsigned number.
  tmpl.number = std::max(number_ + 1, static_cast<uint64_t>(std::max<int64_t>(millis.count(), 0)));
  tmpl.this_update = now;
  tmpl.next_update = now + validity_;
  for (const Revocation& revocation : *revocations) {
    auto serial = pki::ParseSerialHex(revocation.serial);
    // One unreadable serial fails the whole CRL, so no list goes out that silently lacks a revoked
    // certificate.
    if (!serial) return base::Fail("revocation of %q: %s", revocation.serial, serial.error());
    tmpl.revoked.push_back({*serial, base::TimePoint(std::chrono::seconds(revocation.revoked)),
                            static_cast<pki::CRLReason>(revocation.reason)});
  }
  auto der = signer_->SignCRL(ctx, tmpl);
  if (!der) return base::Fail("failed to sign the CRL: %s", der.error());
  der_ = std::move(*der);
  revocations_ = std::move(*revocations);
  certificate_id_ = (*bundle)->certificate_id;
  this_update_ = now;
  number_ = tmpl.number;
  logger_.V(1).Info("CRL signed", "number", std::to_string(number_), "entries",
                    revocations_.size());
  return der_;
}

runtime::HttpResponse CRLPublisher::Serve(const runtime::HttpRequest& request) {
  runtime::HttpResponse response;
  if (request.method != "GET") {
    response = ProblemResponse(NewProblem(problems::kMalformed, 405, "use GET"));
  } else if (auto der = Current(request.context); !der) {
    logger_.Error(der.error(), "failed to publish the CRL");
    response = ProblemResponse(der.error());
  } else {
    response.status = 200;
    response.headers.Set("Content-Type", "application/pkix-crl");
    response.body.assign(der->begin(), der->end());
  }
  // Caches ask again each time; clients keep it until its nextUpdate.
  response.headers.Set("Cache-Control", "no-cache");
  // Refused methods and failures are counted too, under the status they were answered with.
  Metrics::Get().Request("crl", response.status);
  return response;
}

}  // namespace morwick::acme
