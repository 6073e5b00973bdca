// Revocation over ACME (RFC 8555 section 7.6): a certificate that this server issued
// is revoked at the request of the account that ordered it or of whoever holds the
// certificate's key. The revocation is kept in the store (the CRL lists it until the
// certificate expires), recorded in the audit log with the protocol "acme", logged and
// counted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/payloads.h"
#include "acme/store.h"
#include "base/clock.h"
#include "base/error.h"
#include "issuer/audit_log.h"
#include "keys/public_key.h"
#include "log/logger.h"

namespace morwick::acme {

// The serial number, as the store keeps it, of the first certificate of a PEM chain.
// Errors: "no certificate in the chain", those of pki::Certificate::FromDer.
base::Result<std::string> LeafSerial(std::string_view chain_pem);

// The verified signer of a revokeCert request.
struct Requester {
  std::string identity;                // names the requester in the audit record
  std::string account_id;              // signed with "kid": the account; else empty
  std::optional<keys::PublicKey> key;  // signed with "jwk": its key
};

// Thread safety: safe for concurrent use.
class Revoker {
 public:
  // `audit` may be empty (no audit record); `clock` must outlive the revoker.
  Revoker(std::shared_ptr<Store> store, issuer::auditlog::LogCert audit, log::Logger logger,
          const base::Clock* clock)
      : store_(std::move(store)),
        audit_(std::move(audit)),
        logger_(std::move(logger)),
        clock_(clock) {}

  // Revokes the certificate of `request` for `requester`. Refusals: malformed (400)
  // for a certificate that cannot be read; unauthorized (403) for a certificate that
  // this server did not issue, or a requester that is neither the account that
  // ordered it nor its key; alreadyRevoked (400).
  base::Status Revoke(const RevocationRequest& request, const Requester& requester) const;

 private:
  const std::shared_ptr<Store> store_;
  const issuer::auditlog::LogCert audit_;
  const log::Logger logger_;
  const base::Clock* const clock_;
};

}  // namespace morwick::acme
