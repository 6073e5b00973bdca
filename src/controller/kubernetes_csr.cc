/*
 * Turns one approved CertificateSigningRequest into a certificate stored in its status. Reconcile
 * reads the object through the informer, leaves early for requests that are not its own or already
 * settled, then gathers usages, duration and policy name before calling the issuer. The outcome
 * goes back through one status write: either the certificate or a Failed condition. Returning
 * `done` ends the work on a request, while returning an error leaves it to be retried.
 * RegisterKubernetesCSR fills the fields once, and they stay constant afterwards.
 */
#include "controller/kubernetes_csr.h"

#include "base/format.h"
#include "controller/annotations.h"
#include "controller/conditions.h"
#include "controller/outcome.h"
#include "issuer/request_context.h"
#include "pki/key_usage.h"

namespace morwick::controller {

// With a `max` of 24 hours, an annotation asking for 1 hour gives 1 hour, and one asking for 48
// hours gives 24 hours. A value that cannot be parsed is an error and does not fall back to `max`.
base::Result<base::Duration> csrParseDuration(const kube::CertificateSigningRequest& csr,
                                              base::Duration max) {
  auto it = csr.metadata.annotations.find(kRequestDurationAnnotation);
  if (it == csr.metadata.annotations.end()) return max;
  base::Result<base::Duration> d = base::ParseDuration(it->second);
  if (!d) {
    return base::Fail("failed to parse requested duration on annotation %q: %w",
                      kRequestDurationAnnotation, d.error());
  }
  return std::min(*d, max);
}

base::Result<kube::ReconcileResult> KubernetesCSRController::Reconcile(
    const base::Context& ctx, const kube::Request& request) {
  const log::Logger logger = f_.logger.WithValues("name", request.name);
  const log::Logger quiet = logger.V(3);
  const kube::ReconcileResult done;

  // The object may have been deleted since the request was queued, so a missing one is a normal
  // end and not an error.
  std::optional<nlohmann::json> object = f_.informer->Get(request.Key());
  if (!object) {
    quiet.Info("certificatesigningrequest doesn't exist, ignoring");
    return done;
  }
  base::Result<kube::CertificateSigningRequest> decoded =
      kube::CertificateSigningRequest::FromJson(*object);
  // The same bytes would fail to decode again, so this is logged and finished instead of returned
  // as an error.
  if (!decoded) {
    logger.Error(decoded.error(), "unreadable certificatesigningrequest, ignoring");
    return done;
  }
  kube::CertificateSigningRequest& csr = *decoded;

  if (csr.spec.signer_name != f_.signer_name) {
    quiet.Info("foreign signerName , ignoring", "request_signerName", csr.spec.signer_name);
    return done;
  }
  // This stops a request from being signed twice: after a successful write the certificate is set,
  // and a later reconcile of the updated object ends here.
  if (!csr.status.certificate.empty()) {
    quiet.Info("request is already signed, ignoring");
    return done;
  }
  // Denied is tested before Approved, so a request carrying both is not signed. Both tests look
  // only at the presence of the condition, not at its status value.
  if (FindCondition(csr.status.conditions, "Denied") != nullptr) {
    quiet.Info("request has been denied, ignoring");
    return done;
  }
  // The namespace is empty because CertificateSigningRequests are cluster-scoped.
  const kube::ObjectReference ref{kube::CertificateSigningRequestResource().ApiVersion(),
                                  kube::CertificateSigningRequestResource().kind,
                                  "",
                                  csr.metadata.name,
                                  csr.metadata.uid,
                                  csr.metadata.resource_version};
  if (FindCondition(csr.status.conditions, "Approved") == nullptr) {
    quiet.Info("request hasn't been approved yet, waiting");
    f_.recorder->Record(ref, "Normal", "WaitingApproval", kWaitingApprovalMessage);
    return done;
  }

  // Captures `csr` by reference, so it sends whatever status the code has set by the time of the
  // call. Set the certificate or condition first, then call it.
  const auto write = [&]() -> base::Status {
    base::Result<nlohmann::json> updated =
        f_.client->Update(ctx, kube::CertificateSigningRequestResource(), csr.ToJson(), "status");
    if (!updated) return std::unexpected(updated.error());
    return base::Ok();
  };
  // The Failed condition is written in place, so an unchanged failure writes nothing.
  const auto fail = [&](const char* reason,
                        const std::string& message) -> base::Result<kube::ReconcileResult> {
    // Skipping the write matters because a status update is itself a change to the object, and a
    // Failed condition is not among the early exits above. A rewrite on every pass could keep the
    // request coming back.
    if (!SetFailedCondition(csr.status.conditions, reason, message, f_.clock->Now())) return done;
    if (base::Status s = write(); !s) return std::unexpected(s.error());
    return done;
  };

  // Usages, duration and policy name are all checked before the issuer is called, so a malformed
  // request ends as Failed without any signing attempt.
  base::Result<pki::KeyUsages> usages = pki::BuildKeyUsagesKube(csr.spec.usages);
  if (!usages) {
    logger.Error(usages.error(), "failed to build key usages");
    return fail("ErrorBuildUsages", usages.error().message());
  }
  base::Result<base::Duration> duration = csrParseDuration(csr, f_.max_csr_duration);
  if (!duration) {
    logger.Error(duration.error(), "failed to build requested duration");
    return fail("ParseDurationError", duration.error().message());
  }
  auto policy = csr.metadata.annotations.find(kPolicyNameAnnotation);
  if (policy == csr.metadata.annotations.end()) {
    const base::Error err =
        base::Errorf("missing policy name annotation: %q", kPolicyNameAnnotation);
    logger.Error(err, "required annotation");
    return fail("MissingPolicyNameAnnotation", err.message());
  }

  // No token comes with a CertificateSigningRequest, so the caller's identity is the username that
  // the Kubernetes API server recorded in the spec; the token argument below stays empty.
  const base::Context issue_ctx = issuer::AddIdentityToContext(
      issuer::AddInterfaceToContext(ctx, "kubernetes-csr"), csr.spec.username);
  // The callback ignores the authenticated token and builds the request from values checked above.
  // It holds references to locals of this call, so it must not be kept beyond it.
  base::Result<issuer::IssueResult> issued = f_.issuer->IssueCertificate(
      issue_ctx, "", policy->second, [&](const auth::AuthenticatedToken&) {
        issuer::CertificateRequest req;
        req.csr_bytes = csr.spec.request;
        req.duration = *duration;
        req.key_usages = usages->key_usage;
        req.extended_key_usages = usages->ext_key_usage;
        return req;
      });
  if (!issued) {
    logger.Error(issued.error(), "issuance error");
    // A refusal is final: it becomes a Failed condition and the reconcile succeeds. Other failures
    // leave the status untouched, record a Warning event and return the error for a retry.
    if (IsRequestRefused(issued.error())) return fail("IssuanceError", issued.error().message());
    f_.recorder->Record(ref, "Warning", "ErrorSigning", kErrorSigningMessage);
    return std::unexpected(issued.error());
  }
  csr.status.certificate = issued->chain_pem;
  f_.recorder->Record(ref, "Normal", "Signed", kSignedMessage);
  if (base::Status s = write(); !s) return std::unexpected(s.error());
  return done;
}

// `clock` is not set here, so the system clock from the field's default applies; tests of the
// condition times can pass another one through Fields.
base::Status RegisterKubernetesCSR(const log::Logger& logger, kube::Manager& manager,
                                   std::shared_ptr<const issuer::Interface> issuer,
                                   const config::Controller& controller) {
  KubernetesCSRController::Fields f;
  f.logger = logger.WithName("kubernetes-csr")
                 .WithValues("signerName", controller.kubernetes_csr->signer_name);
  f.client = manager.client();
  f.informer = manager.GetInformer(kube::CertificateSigningRequestResource());
  f.issuer = std::move(issuer);
  f.recorder = manager.GetEventRecorder("kubernetes-csr");
  f.max_csr_duration = controller.max_csr_duration;
  f.signer_name = controller.kubernetes_csr->signer_name;
  base::Status added =
      manager.AddController({"kubernetes-csr", kube::CertificateSigningRequestResource(),
                             std::make_shared<KubernetesCSRController>(std::move(f)),
                             // A reload registers the controller again in the same process.
                             /*skip_name_validation=*/true});
  if (!added) return base::Fail("failed to register kubernetes-csr controller: %w", added.error());
  return base::Ok();
}

}  // namespace morwick::controller
