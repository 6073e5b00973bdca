/*
 * Wires up controller mode: it loads the cluster configuration, creates the Kubernetes manager,
 * queues that manager's start with the runnable manager, and then registers one controller on it.
 * The order matters because each step uses the result of the one before. The first error ends the
 * sequence and is returned.
 */
#include "controller/register.h"

#include "auth/empty_token.h"
#include "base/format.h"
#include "controller/cert_manager.h"
#include "controller/kubernetes_csr.h"
#include "issuer/issuer.h"
#include "kube/manager.h"
#include "runtime/metrics_registry.h"
#include "runtime/runnable.h"

namespace morwick::controller {

base::Status Register(const log::Logger& logger, runtime::Interface& manager,
                      std::shared_ptr<signer::Signer> signer,
                      std::shared_ptr<const policy::PolicyEnforcer> enforcer,
                      const config::Controller& controller, issuer::auditlog::LogCert log_cert,
                      const kube::InClusterEnvironment& env) {
  const log::Logger clog = logger.WithName("controller");
  base::Result<kube::RestConfig> rest =
      kube::LoadRestConfig(controller.kubeconfig_file.path, kube::Sources::kPathOrInCluster, env);
  if (!rest) {
    return base::Fail("failed to build Kubernetes rest config from kubeconfig %q: %w",
                      controller.kubeconfig_file.path, rest.error());
  }
  kube::ManagerOptions options;
  options.logger = clog.WithName("manager");
  options.leader_election = true;
  options.leader_election_id = "morwick";
  options.leader_election_namespace = controller.leader_election_namespace;
  // Giving up the lease on shutdown lets another instance take over without waiting for it to
  // expire.
  options.leader_election_release_on_cancel = true;
  options.metrics_registry = &runtime::Registry();
  options.metrics_prefix = runtime::kMetricsNamespace;
  base::Result<std::shared_ptr<kube::Manager>> kmanager =
      kube::Manager::New(*rest, std::move(options));
  if (!kmanager) return base::Fail("failed to create controller manager: %w", kmanager.error());
  std::shared_ptr<kube::Manager> km = *kmanager;
  // The lambda holds its own shared pointer, so the Kubernetes manager outlives this function. It
  // starts only when the runnable manager runs the lambda, after the registration below.
  base::Status added = manager.Add(std::make_shared<runtime::FuncRunner>(
      [km](const base::Context& ctx) { return km->Start(ctx); }));
  if (!added) return base::Fail("failed to add controller manager: %w", added.error());

  issuer::Options issuer_options{std::move(enforcer), std::move(signer), std::move(log_cert)};
  std::shared_ptr<const issuer::Interface> iss =
      issuer::New(issuer_options, clog, auth::NewKube(controller));
  // Only one controller is registered: with both sections set, cert-manager wins and
  // kubernetes-csr is not started.
  if (controller.cert_manager) return RegisterCertManager(clog, *km, iss, controller);
  if (controller.kubernetes_csr) return RegisterKubernetesCSR(clog, *km, iss, controller);
  return base::Fail("no controller providers defined");
}

}  // namespace morwick::controller
