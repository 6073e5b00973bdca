// The contract of the control-plane clients (Kova and ORB): the remote configuration
// document, intermediate certificates for the signing bundle, usage statistics, and
// the clean-up of HSM key pairs of intermediates that are no longer used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/ca_issuer_configuration.h"
#include "keys/signer.h"
#include "pki/certificate.h"

namespace morwick::bootstrap {

// One intermediate whose key pair may be deleted from the HSM.
struct PKCS11InactiveIssuer {
  std::string intermediate_certificate_id;  // intermediateCertificateId
  std::string pkcs11_key_pair_id;           // pkcs11KeyPairId
};

// The answer to an issuance request or a retrieval.
struct IssuanceResult {
  // The control plane's identifier of the intermediate (its `CertificateID`); set
  // whenever the control plane returned one, also when `chain` holds an error.
  std::string certificate_id;
  // The intermediate first, then its issuers; or an error of kind
  // CertificatePendingError (poll again with its pickup ID), or any other error,
  // which ends the attempt.
  base::Result<std::vector<pki::Certificate>> chain;
};

// Thread safety: implementations are safe for concurrent use.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  virtual base::Result<config::remote::CAIssuerConfiguration> GetConfiguration(
      const base::Context& ctx) = 0;

  // The intermediates whose key pairs this instance should delete.
  virtual base::Result<std::vector<PKCS11InactiveIssuer>> GetPKCS11InactiveIssuers(
      const base::Context& ctx) = 0;

  // Tells the control plane that the HSM objects of these intermediates are gone.
  virtual base::Status RegisterPKCS11IssuerCleanups(
      const base::Context& ctx, const std::vector<std::string>& certificate_ids) = 0;

  // Asks for an intermediate for the CSR (PEM). `key_pair_id` names the key on the
  // HSM (empty for a key in memory); `validity` is the requested lifetime, if any.
  // A successful chain's first certificate matches the CSR's key.
  virtual IssuanceResult RequestIntermediateCertificate(const base::Context& ctx,
                                                        std::string_view csr_pem,
                                                        const keys::PKCS11KeyPairID& key_pair_id,
                                                        std::optional<base::Duration> validity) = 0;

  // Collects a pending issuance; answers as RequestIntermediateCertificate.
  virtual IssuanceResult RetrieveIntermediateCertificate(const base::Context& ctx,
                                                         std::string_view pickup_id) = 0;

  // Reports the issuances since the last report, per lifetime class.
  virtual base::Status SendIntermediateCertificateMetrics(const base::Context& ctx,
                                                          std::string_view certificate_id,
                                                          uint64_t long_lived, uint64_t short_lived,
                                                          uint64_t ultra_short_lived) = 0;
};

}  // namespace morwick::bootstrap
