/*
 * Counts ACME requests, orders, validations and revocations in Prometheus counters. The first call
 * of Metrics::Get builds the one PrometheusMetrics, whose constructor registers the four families
 * and creates the series with known labels. Later calls return the same object, and its methods
 * pick a series by label values and add one.
 */
#include "acme/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <string>

#include "acme/payloads.h"
#include "pki/crl_reason.h"
#include "runtime/metrics_registry.h"

namespace morwick::acme {
namespace {

// Puts the process-wide namespace and "_acme_" before the suffix, which keeps the four names
// uniform.
std::string Name(std::string_view suffix) {
  return std::string(runtime::kMetricsNamespace) + "_acme_" + std::string(suffix);
}

class PrometheusMetrics : public Metrics {
 public:
  PrometheusMetrics()
      : requests_(prometheus::BuildCounter()
                      .Name(Name("requests_total"))
                      .Help("Requests received by the ACME server, by resource and HTTP status.")
                      .Register(runtime::Registry())),
        orders_(prometheus::BuildCounter()
                    .Name(Name("orders_total"))
                    .Help("ACME orders entering each state (pending, ready, processing, valid, "
                          "invalid).")
                    .Register(runtime::Registry())),
        validations_(prometheus::BuildCounter()
                         .Name(Name("validations_total"))
                         .Help("ACME challenge validations by challenge type and outcome "
                               "(valid, invalid).")
                         .Register(runtime::Registry())),
        revocations_(prometheus::BuildCounter()
                         .Name(Name("revocations_total"))
                         .Help("Certificates revoked over ACME, by RFC 5280 reason.")
                         .Register(runtime::Registry())) {
    // Add without Increment creates a series at zero: 5 states here, then 3 types times 2
    // outcomes, then one per accepted reason. Request series appear on first use, as their labels
    // come from the callers.
    for (const char* state : {"pending", "ready", "processing", "valid", "invalid"}) {
      orders_.Add({{"state", state}});
    }
    for (const char* type : {"http-01", "dns-01", "tls-alpn-01"}) {
      for (const char* outcome : {"valid", "invalid"}) {
        validations_.Add({{"type", type}, {"outcome", outcome}});
      }
    }
    for (pki::CRLReason reason : AcceptedRevocationReasons()) {
      revocations_.Add({{"reason", std::string(pki::CRLReasonName(static_cast<int>(reason)))}});
    }
  }

  void Request(std::string_view resource, int code) override {
    // Add returns the existing counter when the labels are already known, so repeated calls raise
    // one series.
    requests_.Add({{"resource", std::string(resource)}, {"code", std::to_string(code)}})
        .Increment();
  }
  void Order(std::string_view state) override {
    orders_.Add({{"state", std::string(state)}}).Increment();
  }
  void Validation(std::string_view type, bool valid) override {
    validations_.Add({{"type", std::string(type)}, {"outcome", valid ? "valid" : "invalid"}})
        .Increment();
  }
  // The text must equal the CRLReasonName used in the constructor, or a second series starts
  // beside the one at zero.
  void Revocation(std::string_view reason) override {
    revocations_.Add({{"reason", std::string(reason)}}).Increment();
  }

 private:
  // The registry owns the families; these references rely on it outliving this object.
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& orders_;
  prometheus::Family<prometheus::Counter>& validations_;
  prometheus::Family<prometheus::Counter>& revocations_;
};

}  // namespace

Metrics& Metrics::Get() {
  // Initialization of a local static runs once even with concurrent first calls. The object is
  // never deleted, so it stays usable while other statics are destroyed at exit.
  static Metrics* metrics = new PrometheusMetrics();
  return *metrics;
}

}  // namespace morwick::acme
