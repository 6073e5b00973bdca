// Controller mode: connects to the cluster, builds the controller manager and
// the one configured controller, and hands the manager to the runnable manager.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "issuer/audit_log.h"
#include "kube/load_rest_config.h"
#include "log/logger.h"
#include "policy/enforcer.h"
#include "runtime/manager.h"
#include "signer/signer.h"

namespace morwick::controller {

// Registers the controller manager (leader election by the Lease "morwick" in
// `leaderElectionNamespace`, released on stop) with `manager` and the
// `cert-manager` or `kubernetes-csr` controller with it. Errors:
// "failed to build Kubernetes rest config from kubeconfig %q: %w",
// "failed to create controller manager: %w", "failed to add controller manager: %w",
// "no controller providers defined", and those of the controllers' registration.
base::Status Register(
    const log::Logger& logger, runtime::Interface& manager, std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<const policy::PolicyEnforcer> enforcer, const config::Controller& controller,
    issuer::auditlog::LogCert log_cert,
    const kube::InClusterEnvironment& env = kube::InClusterEnvironment::Process());

}  // namespace morwick::controller
