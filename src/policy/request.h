// What the policy enforcer checks: a request, made from a certificate signing
// request or from parameters.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/public_key.h"
#include "pki/ip_address.h"
#include "pki/key_usage.h"
#include "pki/template.h"

namespace morwick::policy {

struct AltNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> email_addresses;
  std::vector<pki::IPAddress> ip_addresses;
  std::vector<std::string> uris;
};

// What a request asks of the certificate besides its names and key. Requests made
// from a CSR and from parameters carry it alike, and pass it on unchanged.
struct RequestSettings {
  std::string validity_period;           // ISO 8601, may be empty
  std::chrono::nanoseconds duration{0};  // 0 when none
  // Carried with the request; the certificate's usages always come from the policy.
  pki::KeyUsage key_usages = 0;
  std::vector<pki::ExtKeyUsage> extended_key_usages;
};

struct EnforceRequest : RequestSettings {
  keys::PublicKey public_key;
  pki::Name subject;
  policy::AltNames alt_names;
};

// Anything that can produce an EnforceRequest.
class Input {
 public:
  virtual ~Input() = default;
  virtual base::Result<EnforceRequest> GetEnforceRequest() const = 0;
};

// A PEM certificate signing request with the request's own settings.
struct CSRInput : Input, RequestSettings {
  std::string csr_pem_bytes;

  // Decodes the first PEM block ("no PEM block found in the specified CSR"),
  // parses it as PKCS#10 ("failed to decode CSR") and verifies its
  // self-signature (SHA-1 accepted, MD2 and MD5 refused). Subject strings must
  // be valid for their ASN.1 types and alternative names well formed, else
  // "failed to decode CSR".
  base::Result<EnforceRequest> GetEnforceRequest() const override;
};

// A request made of parameters and a public key.
struct ParametersInput : Input, RequestSettings {
  std::string sub_common_name;
  std::vector<std::string> sub_country;
  std::vector<std::string> sub_state;
  std::vector<std::string> sub_locality;
  std::vector<std::string> sub_org;
  std::vector<std::string> sub_org_unit;
  std::vector<std::string> alt_dns_names;
  std::vector<std::string> alt_ips;
  std::vector<std::string> alt_emails;
  std::vector<std::string> alt_uris;
  keys::PublicKey pub_key;

  // Checks the lists (ParseParameters, ParseIps, ParseUris), then requires a
  // common name or at least one alternative name ("at least one of subject cn
  // or alt_names must be provided"). Texts that are not valid UTF-8 are refused
  // with "invalid %s %s param: %q".
  base::Result<EnforceRequest> GetEnforceRequest() const override;
};

}  // namespace morwick::policy
