/*
 * Signs cert-manager CertificateRequest objects through the issuer and records the outcome in
 * their status. RegisterCertManager gathers the settings and adds the controller to the manager;
 * Reconcile then handles one object per call. It skips objects that are gone, foreign or already
 * finished, settles denial and approval, and only then derives usages, policy and duration and
 * asks for a certificate. Outcomes that are final are stored in the Ready condition, which later
 * calls read to leave the object alone, while other issuing errors are returned with the status
 * unchanged.
 */
#include "controller/cert_manager.h"

#include "base/file.h"
#include "base/format.h"
#include "controller/annotations.h"
#include "controller/conditions.h"
#include "controller/outcome.h"
#include "issuer/request_context.h"
#include "kube/json_fields.h"
#include "kube/objects.h"
#include "pki/encode.h"
#include "pki/key_usage.h"

namespace morwick::controller {
namespace {

// 16 << 20 is 16,777,216 bytes, or 16 MiB; it is the limit handed to ReadFile for the CA file.
constexpr size_t kMaxCABundleSize = 16 << 20;
constexpr char kDeniedMessage[] = "The CertificateRequest was denied by an approval controller";

// With no `reason` given, any reason matches. A condition that is absent never matches, not even
// for status "False".
bool HasCondition(const kube::CertificateRequest& cr, const char* type, const char* status,
                  const char* reason = nullptr) {
  const kube::Condition* c = FindCondition(cr.status.conditions, type);
  return c != nullptr && c->status == status && (reason == nullptr || c->reason == reason);
}

}  // namespace

base::Result<kube::ReconcileResult> CertManagerController::Reconcile(const base::Context& ctx,
                                                                     const kube::Request& request) {
  const log::Logger logger = f_.logger.WithValues("namespace", request.ns, "name", request.name);
  const log::Logger quiet = logger.V(3);
  const kube::ReconcileResult done;

  std::optional<nlohmann::json> object = f_.informer->Get(request.Key());
  if (!object) {
    quiet.Info("certificaterequest doesn't exist, ignoring");
    return done;
  }
  base::Result<kube::CertificateRequest> decoded = kube::CertificateRequest::FromJson(*object);
  // An object that cannot be decoded is logged and dropped rather than returned as an error, since
  // decoding the same content again would fail in the same way.
  if (!decoded) {
    logger.Error(decoded.error(), "unreadable certificaterequest, ignoring");
    return done;
  }
  kube::CertificateRequest& cr = *decoded;

  if (cr.spec.issuer_group != f_.group_name) {
    quiet.Info("foreign group, ignoring", "group", cr.spec.issuer_group);
    return done;
  }
  // This check and the next two recognise the final states that this method writes itself. Without
  // them, an object seen again after its status update would be signed or marked a second time.
  if (HasCondition(cr, "Ready", "True")) {
    quiet.Info("request is Ready, ignoring");
    return done;
  }
  if (HasCondition(cr, "Ready", "False", "Failed")) {
    quiet.Info("request is Failed. Ignoring.");
    return done;
  }
  if (HasCondition(cr, "Ready", "False", "Denied")) {
    quiet.Info("request already has a Ready condition with Denied Reason. Ignoring.");
    return done;
  }

  // Captures `cr` by reference, so it sends the conditions and fields as they stand when it is
  // called; changes to the status must be made first. Only the "status" subresource is addressed.
  const auto write = [&]() -> base::Status {
    base::Result<nlohmann::json> updated =
        f_.client->Update(ctx, kube::CertificateRequestResource(), cr.ToJson(), "status");
    if (!updated) return std::unexpected(updated.error());
    return base::Ok();
  };
  const base::TimePoint now = f_.clock->Now();
  // For failures that trying again cannot cure. Once the condition is stored the call counts as
  // done, and later calls stop at the Failed check above; an error comes back only if the write
  // itself fails.
  const auto fail = [&](const std::string& message) -> base::Result<kube::ReconcileResult> {
    SetCondition(cr.status.conditions, "Ready", "False", "Failed", message, now);
    if (base::Status s = write(); !s) return std::unexpected(s.error());
    return done;
  };

  // Tested before approval, so a request that carries both conditions is treated as denied, and a
  // denial takes effect even when approval checks are turned off. A failure time that is already
  // present is kept.
  if (HasCondition(cr, "Denied", "True")) {
    logger.V(4).Info("CertificateRequest has been denied. Marking as failed.");
    if (cr.status.failure_time.empty()) cr.status.failure_time = kube::FormatTime(now);
    SetCondition(cr.status.conditions, "Ready", "False", "Denied", kDeniedMessage, now);
    if (base::Status s = write(); !s) return std::unexpected(s.error());
    return done;
  }
  const kube::ObjectReference ref{kube::CertificateRequestResource().ApiVersion(),
                                  kube::CertificateRequestResource().kind,
                                  cr.metadata.ns,
                                  cr.metadata.name,
                                  cr.metadata.uid,
                                  cr.metadata.resource_version};
  // Waiting is not a final state: only an event is recorded and the status stays untouched, so a
  // later call can continue once approval is there.
  if (f_.check_approval && !HasCondition(cr, "Approved", "True")) {
    quiet.Info("certificate request has not been approved");
    f_.recorder->Record(ref, "Normal", "WaitingApproval", kWaitingApprovalMessage);
    return done;
  }

  base::Result<pki::KeyUsages> usages = pki::BuildKeyUsages(cr.spec.usages, cr.spec.is_ca);
  if (!usages) {
    logger.Error(usages.error(), "failed to build key usages");
    return fail(usages.error().message());
  }
  // The annotation names the policy to sign under, and there is no default. Its absence marks the
  // request as Failed for good, so adding the annotation afterwards does not revive the same
  // object.
  auto policy = cr.metadata.annotations.find(kPolicyNameAnnotation);
  if (policy == cr.metadata.annotations.end()) {
    const base::Error err =
        base::Errorf("missing policy name annotation: %q", kPolicyNameAnnotation);
    logger.Error(err, "required annotation");
    return fail(err.message());
  }
  // The configured maximum is both the default and the upper limit. With a maximum of 1h, a
  // request for 30m gets 30m, a request for 2h gets 1h, and one without a duration gets 1h.
  base::Duration duration = f_.max_csr_duration;
  if (cr.spec.duration && *cr.spec.duration < duration) duration = *cr.spec.duration;

  // The interface name and the requesting user travel in the context, so the issuer receives them
  // apart from the request built in the callback.
  const base::Context issue_ctx = issuer::AddIdentityToContext(
      issuer::AddInterfaceToContext(ctx, "cert-manager"), cr.spec.username);
  base::Result<issuer::IssueResult> issued = f_.issuer->IssueCertificate(
      issue_ctx, "", policy->second, [&](const auth::AuthenticatedToken&) {
        issuer::CertificateRequest req;
        req.csr_bytes = cr.spec.request;
        req.duration = duration;
        req.key_usages = usages->key_usage;
        req.extended_key_usages = usages->ext_key_usage;
        return req;
      });
  // Refusals and other errors part ways here. A refusal is final and is stored as Failed. Any
  // other error leaves the status alone, records a warning event and goes back to the caller, so
  // the request stays open for another attempt.
  if (!issued) {
    logger.Error(issued.error(), "failed to issue certificate", "policyName", policy->second);
    if (IsRequestRefused(issued.error())) return fail(issued.error().message());
    f_.recorder->Record(ref, "Warning", "ErrorSigning", kErrorSigningMessage);
    return std::unexpected(issued.error());
  }

  std::string ca = f_.ca_bundle;
  // The issued chain is appended to the configured bundle and does not replace it. If no chain
  // came back, the gap is logged and the certificate is still delivered with the configured bundle
  // alone.
  if (f_.ca_root_chain_population) {
    if (issued->bundle) {
      ca += pki::EncodeCAChain(issued->bundle->certificate);
    } else {
      logger.Error(nullptr, "failed obtaining trust chain");
    }
  }
  // Certificate, CA and Ready condition go out in a single update, so no reader sees Ready as True
  // before the certificate is there.
  cr.status.certificate = issued->chain_pem;
  cr.status.ca = std::move(ca);
  SetCondition(cr.status.conditions, "Ready", "True", "Issued", "Signed", now);
  if (base::Status s = write(); !s) return std::unexpected(s.error());
  return done;
}

// The caller must make sure that `controller.cert_manager` is set, because it is dereferenced
// without a check.
base::Status RegisterCertManager(const log::Logger& logger, kube::Manager& manager,
                                 std::shared_ptr<const issuer::Interface> issuer,
                                 const config::Controller& controller) {
  const config::ControllerCertManager& cm = *controller.cert_manager;
  CertManagerController::Fields f;
  f.logger = logger.WithName("cert-manager").WithValues("group", cm.group_name);
  if (!cm.ca_file.empty()) {
    // The bundle is read once, at registration, and kept in memory; later changes to the file do
    // not reach a running controller. A read error stops the registration.
    base::Result<std::string> bundle = base::ReadFile(cm.ca_file.path, kMaxCABundleSize);
    if (!bundle) return base::Fail("failed to read CA bundle: %w", bundle.error());
    f.ca_bundle = std::move(*bundle);
  }
  f.client = manager.client();
  f.informer = manager.GetInformer(kube::CertificateRequestResource());
  f.issuer = std::move(issuer);
  f.max_csr_duration = controller.max_csr_duration;
  f.recorder = manager.GetEventRecorder("cert-manager");
  f.group_name = cm.group_name;
  // When left out of the configuration, approval is required and the issued chain is not added to
  // the CA field.
  f.check_approval = cm.check_approval.value_or(true);
  f.ca_root_chain_population = cm.ca_root_chain_population.value_or(false);
  base::Status added = manager.AddController({"cert-manager", kube::CertificateRequestResource(),
                                              std::make_shared<CertManagerController>(std::move(f)),
                                              /*skip_name_validation=*/true});
  if (!added) return base::Fail("failed to register cert-manager controller: %w", added.error());
  return base::Ok();
}

}  // namespace morwick::controller
