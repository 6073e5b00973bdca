// The ACME server's metrics, registered in the process registry the first time an
// ACME server is built (so that a configuration without one serves none of them):
//   morwick_acme_requests_total{resource, code}       requests by resource and status
//   morwick_acme_orders_total{state}                  orders entering each state
//   morwick_acme_validations_total{type, outcome}     challenge validations
//   morwick_acme_revocations_total{reason}            certificates revoked, by reason
// The series of every state, challenge type and outcome, and accepted reason start at
// zero, so that rates and alerts see them before the first event.
#pragma once

#include <string_view>

namespace morwick::acme {

// Thread safety: safe for concurrent use.
class Metrics {
 public:
  static Metrics& Get();
  virtual ~Metrics() = default;
  virtual void Request(std::string_view resource, int code) = 0;
  virtual void Order(std::string_view state) = 0;
  virtual void Validation(std::string_view type, bool valid) = 0;
  // `reason` is an RFC 5280 CRLReason name ("keyCompromise").
  virtual void Revocation(std::string_view reason) = 0;
};

}  // namespace morwick::acme
