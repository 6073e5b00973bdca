/*
 * Revokes issued certificates and reads the serial they are looked up by. Revoke parses the
 * certificate, finds the issued one by serial, compares the full DER, checks the requester, and
 * only then writes the revocation. Logging, metrics and audit follow the write, so a refused
 * request leaves no such record.
 */
#include "acme/revocation.h"

#include <chrono>

#include "acme/metrics.h"
#include "acme/problem.h"
#include "base/format.h"
#include "pki/certificate.h"
#include "pki/crl_reason.h"
#include "pki/pem.h"

namespace morwick::acme {
namespace {

// The DER of the first certificate of a PEM chain; empty when there is none.
std::vector<uint8_t> LeafDer(std::string_view chain_pem) {
  // Just the first PEM block counts: a chain that opens with another block type yields empty, even
  // if a certificate follows.
  std::optional<pki::PemBlock> block = pki::DecodePem(chain_pem);
  if (!block || block->type != "CERTIFICATE") return {};
  return std::move(block->bytes);
}

}  // namespace

// The hex form must match the one Revoke computes, because Finalize stores this value and Revoke
// searches by it.
base::Result<std::string> LeafSerial(std::string_view chain_pem) {
  const std::vector<uint8_t> der = LeafDer(chain_pem);
  if (der.empty()) return base::Fail("no certificate in the chain");
  auto certificate = pki::Certificate::FromDer(der);
  if (!certificate) return base::Fail(certificate.error());
  return certificate->Serial().Hex();
}

base::Status Revoker::Revoke(const RevocationRequest& request, const Requester& requester) const {
  auto certificate = pki::Certificate::FromDer(request.certificate);
  if (!certificate) {
    return base::Fail(
        Malformed(base::Sprintf("the certificate cannot be read: %s", certificate.error())));
  }
  const std::string serial = certificate->Serial().Hex();
  auto issued = store_->FindCertificateBySerial(serial);
  // NotFound goes on to the next check, so an unknown serial and a mismatched certificate get the
  // same answer.
  if (!issued && !issued.error().Is<NotFound>()) return base::Fail(issued.error());
  // The same serial is not enough: the whole certificate must be the one issued.
  if (!issued || LeafDer(issued->chain_pem) != request.certificate) {
    return base::Fail(Unauthorized("the certificate was not issued by this server"));
  }
  if (!requester.account_id.empty() && requester.account_id != issued->account_id) {
    return base::Fail(Unauthorized("the certificate was ordered by another account"));
  }
  // An empty account ID means the request was signed with a bare key, which must then equal the
  // certificate's public key.
  if (requester.account_id.empty() &&
      (!requester.key || !requester.key->Equal(certificate->PublicKey()))) {
    return base::Fail(Unauthorized("the request is not signed by the certificate's key"));
  }
  const Revocation revocation{serial, issued->id, request.reason, UnixSeconds(clock_->Now()),
                              UnixSeconds(certificate->NotAfter())};
  // The store detects duplicates through Conflict, with no look-up beforehand, so of two
  // simultaneous requests one is told alreadyRevoked.
  if (auto added = store_->AddRevocation(revocation); !added) {
    if (added.error().Is<Conflict>()) {
      return base::Fail(NewProblem(problems::kAlreadyRevoked, 400,
                                   base::Sprintf("the certificate %s is revoked already", serial)));
    }
    return added;
  }
  const std::string_view reason = pki::CRLReasonName(request.reason);
  std::string policy;
  // The revocation is already stored, so a failed read here is logged and merely leaves the audit
  // record's policy empty.
  if (auto order = store_->GetOrder(issued->order_id); order) {
    policy = order->policy;
  } else {
    logger_.Error(order.error(), "failed to read the order of a revoked certificate", "order",
                  issued->order_id);
  }
  logger_.Info("ACME certificate revoked", "serial", serial, "reason", reason, "certificate",
               issued->id, "requester", requester.identity);
  Metrics::Get().Revocation(reason);
  if (audit_) {
    audit_(logger_,
           issuer::auditlog::Data{requester.identity, policy, issuer::auditlog::kOpRevoke,
                                  issuer::auditlog::ReqInterface{"acme"},
                                  issuer::auditlog::ReqAuthType{"ACME"}, issued->chain_pem});
  }
  return base::Ok();
}

}  // namespace morwick::acme
