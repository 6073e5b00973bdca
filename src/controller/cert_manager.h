// The cert-manager CertificateRequest controller: signs requests whose issuer
// reference names the configured group, once approved, under the policy named by
// the policy-name annotation, and reports the outcome as the Ready condition.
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
#include "log/logger.h"

namespace morwick::controller {

// Thread safety: called by one framework worker at a time; keeps no state
// between reconciles.
class CertManagerController : public kube::Reconciler {
 public:
  struct Fields {
    log::Logger logger;
    std::shared_ptr<kube::Client> client;
    std::shared_ptr<kube::Informer> informer;  // the cache objects are read from
    std::shared_ptr<const issuer::Interface> issuer;
    std::string ca_bundle;  // the bytes of caFile; shared, never modified
    base::Duration max_csr_duration{0};
    std::shared_ptr<kube::EventRecorder> recorder;
    const base::Clock* clock = &base::SystemClock();
    std::string group_name;
    bool check_approval = true;
    bool ca_root_chain_population = false;
  };
  explicit CertManagerController(Fields fields) : f_(std::move(fields)) {}

  base::Result<kube::ReconcileResult> Reconcile(const base::Context& ctx,
                                                const kube::Request& request) override;

 private:
  const Fields f_;
};

// Builds the controller from the `controller` section (with its `cert-manager`
// member) and registers it with `manager`. Errors: "failed to read CA bundle: %w",
// "failed to register cert-manager controller: %w".
// REQUIRES: controller.cert_manager is set.
base::Status RegisterCertManager(const log::Logger& logger, kube::Manager& manager,
                                 std::shared_ptr<const issuer::Interface> issuer,
                                 const config::Controller& controller);

}  // namespace morwick::controller
