// The issuer: the one path by which client certificates are made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authenticator.h"
#include "base/context.h"
#include "base/error.h"
#include "issuer/audit_log.h"
#include "log/logger.h"
#include "pki/certificate.h"
#include "pki/key_usage.h"
#include "pki/template.h"
#include "policy/enforcer.h"
#include "signer/signer.h"

namespace morwick::issuer {

// What every issuer of an agent assembly shares.
struct Options {
  std::shared_ptr<const policy::PolicyEnforcer> policy_enforcer;
  // Signs the templates; the agent assembly hands over its signer.
  std::shared_ptr<signer::Signer> signer;
  // The audit function; when auditing is off, one that does nothing.
  auditlog::LogCert log_cert;
};

// A request made from a certificate signing request.
struct CertificateRequest {
  std::string csr_bytes;                 // PEM of a PKCS#10 request
  std::string validity_period;           // ISO 8601, may be empty
  std::chrono::nanoseconds duration{0};  // requested lifetime, 0 when none
  pki::KeyUsage key_usages = 0;
  std::vector<pki::ExtKeyUsage> extended_key_usages;
  // URLs of a CRL that the certificate names in its CRL distribution points, after the
  // policy has built the template; none by default.
  std::vector<std::string> crl_distribution_points;
};

struct Subject {
  std::string common_name;
  std::vector<std::string> country;
  std::vector<std::string> state;
  std::vector<std::string> locality;
  std::vector<std::string> organization;
  std::vector<std::string> organizational_unit;
};

struct AltNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> email_addresses;
  std::vector<std::string> uris;
};

// A request made of parameters, with the caller's public key or asking for a
// generated key pair.
struct CertificateParamsRequest {
  std::string private_key_type;  // external key configuration name, may be empty
  std::string public_key;        // PEM, optional
  issuer::Subject subject;
  issuer::AltNames alt_names;
  std::string validity_period;
};

struct IssueResult {
  std::shared_ptr<const signer::CertificateBundle> bundle;  // the bundle that signed
  std::string chain_pem;     // the new certificate, then the non-self-signed signing chain
};

struct IssueForParamsResult {
  std::shared_ptr<const signer::CertificateBundle> bundle;
  std::string chain_pem;
  std::string private_key_pem;  // empty when the caller supplied a public key; a secret
};

// Builds the request once the caller is authenticated.
using RequestBuilder = std::function<CertificateRequest(const auth::AuthenticatedToken&)>;
using ParamsRequestBuilder =
    std::function<CertificateParamsRequest(const auth::AuthenticatedToken&)>;

// Failures are Unauthenticated, PermissionDenied or BadRequest errors (see
// errors.h); any other error is an internal failure.
// Thread safety: immutable; any number of requests may run concurrently.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<IssueResult> IssueCertificate(const base::Context& ctx,
                                                     const auth::AuthenticationToken& token,
                                                     std::string_view policy_name,
                                                     const RequestBuilder& build) const = 0;
  virtual base::Result<IssueForParamsResult> IssueCertificateForParams(
      const base::Context& ctx, const auth::AuthenticationToken& token,
      std::string_view policy_name, const ParamsRequestBuilder& build) const = 0;
};

// An issuer with `authenticator` and the shared enforcer, signer and audit function.
std::shared_ptr<const Interface> New(const Options& options, const log::Logger& logger,
                                     std::shared_ptr<const auth::Authenticator> authenticator);

}  // namespace morwick::issuer
