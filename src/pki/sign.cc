/*
 * Issues certificates from a template. SignCSRTemplate turns the template into a non-CA one,
 * limits its lifetime to that of the CA chain and passes it to SignCertificate, which encodes the
 * body, signs it and wraps the DER as a Certificate. The issuer's key decides the signature
 * algorithm, and the signer must hold that same key.
 */
#include "pki/sign.h"

#include <chrono>

#include "base/format.h"
#include "pki/helpers.h"
#include "pki/signature.h"
#include "pki/tbs_certificate.h"

namespace morwick::pki {
namespace {

constexpr auto kMinimumLifetime = std::chrono::seconds(30);

}  // namespace

base::Result<Certificate> SignCertificate(const CertificateTemplate& tmpl,
                                          const Certificate& issuer,
                                          const keys::PublicKey& public_key,
                                          const keys::Signer& signer) {
  if (!issuer || issuer.x509() == nullptr) {
    return base::Fail("error creating x509 certificate: x509: missing issuer certificate");
  }
  auto algorithm = SignatureAlgorithmForKey(issuer.PublicKey());
  if (!algorithm) return std::unexpected(algorithm.error());
  // Without this test the signature could be made with another key and would not verify against
  // the issuer.
  if (!issuer.HasPublicKey(signer.Public())) {
    return base::Fail(
        "error creating x509 certificate: x509: provided PrivateKey doesn't match parent's "
        "PublicKey");
  }
  // The same algorithm goes into the body and the signing step, because X.509 requires the inner
  // and outer identifiers to match.
  auto tbs = EncodeTBSCertificate(tmpl, issuer, public_key, *algorithm);
  if (!tbs) return base::Fail("error creating x509 certificate: %s", tbs.error());
  auto der = SignStructure(*tbs, *algorithm, signer);
  if (!der) return base::Fail("error creating x509 certificate: %s", der.error());
  // A version 3 certificate verifies against itself when it may issue (CA, and
  // certificate signing allowed if key usage is given) and carries the key that
  // signed it.
  const bool self_signed = tmpl.basic_constraints_valid && tmpl.is_ca &&
                           (tmpl.key_usage == 0 || (tmpl.key_usage & kKeyUsageCertSign) != 0) &&
                           public_key.Equal(issuer.PublicKey());
  auto cert =
      Certificate::FromSigned(std::move(*der), tmpl.not_before, tmpl.not_after, self_signed);
  if (!cert) return base::Fail("error decoding DER certificate bytes: %s", cert.error());
  return cert;
}
// Changes `tmpl` in place: the caller sees is_ca cleared and the shortened not_after, even when
// signing then fails.
base::Result<std::vector<Certificate>> SignCSRTemplate(const std::vector<Certificate>& ca_chain,
                                                       const keys::Signer& ca_key,
                                                       CertificateTemplate& tmpl) {
  if (ca_chain.empty()) return base::Fail("no CA certificates given to sign CSR template");
  tmpl.is_ca = false;
  if (auto [earliest, found] = EarliestExpiration(ca_chain); found && tmpl.not_after >= earliest) {
    tmpl.not_after = earliest;
  }
  // Checked after the cap, which can shorten the lifetime: a start 20 seconds before the CA's
  // expiry is refused. Exactly 30 seconds passes.
  if (tmpl.not_after - tmpl.not_before < kMinimumLifetime) {
    return base::Fail("certificate lifetime is less than 30 seconds (%s until %s)",
                      FormatTime(tmpl.not_before), FormatTime(tmpl.not_after));
  }
  // The first chain element is the issuer, so `ca_key` must belong to it.
  auto cert = SignCertificate(tmpl, ca_chain.front(), tmpl.public_key, ca_key);
  if (!cert) return std::unexpected(cert.error());
  std::vector<Certificate> chain;
  chain.reserve(ca_chain.size() + 1);
  // The new certificate leads, followed by its issuer and the rest in the given order.
  chain.push_back(std::move(*cert));
  chain.insert(chain.end(), ca_chain.begin(), ca_chain.end());
  return chain;
}

}  // namespace morwick::pki
