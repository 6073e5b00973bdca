// The Kubernetes CertificateSigningRequest controller: signs requests addressed
// to the configured signer name, once approved, under the policy named by the
// policy-name annotation; failures are recorded as the Failed condition.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "config/config.h"
#include "issuer/issuer.h"
#include "kube/event_recorder.h"
#include "kube/informer.h"
#include "kube/manager.h"
#include "kube/objects.h"
#include "log/logger.h"

namespace morwick::controller {

// Thread safety: called by one framework worker at a time; keeps no state.
class KubernetesCSRController : public kube::Reconciler {
 public:
  struct Fields {
    log::Logger logger;
    std::shared_ptr<kube::Client> client;
    std::shared_ptr<kube::Informer> informer;
    std::shared_ptr<const issuer::Interface> issuer;
    const base::Clock* clock = &base::SystemClock();
    std::shared_ptr<kube::EventRecorder> recorder;
    base::Duration max_csr_duration{0};
    std::string signer_name;
  };
  explicit KubernetesCSRController(Fields fields) : f_(std::move(fields)) {}

  base::Result<kube::ReconcileResult> Reconcile(const base::Context& ctx,
                                                const kube::Request& request) override;

 private:
  const Fields f_;
};

// The requested duration: `max` without the request-duration annotation, else its
// value capped at `max`. Error: "failed to parse requested duration on annotation %q: %w".
base::Result<base::Duration> csrParseDuration(const kube::CertificateSigningRequest& csr,
                                              base::Duration max);

// Builds the controller and registers it with `manager`.
// Error: "failed to register kubernetes-csr controller: %w".
// REQUIRES: controller.kubernetes_csr is set.
base::Status RegisterKubernetesCSR(const log::Logger& logger, kube::Manager& manager,
                                   std::shared_ptr<const issuer::Interface> issuer,
                                   const config::Controller& controller);

}  // namespace morwick::controller
