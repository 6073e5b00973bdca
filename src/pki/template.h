// The certificate template that the policy enforcer fills and the signers sign.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "keys/public_key.h"
#include "pki/ip_address.h"
#include "pki/key_usage.h"
#include "pki/name.h"
#include "pki/serial_number.h"

namespace morwick::pki {

// An X.509 version 3 certificate to be signed. Encoding rules: key usage (when
// non-zero) and basic constraints (when basic_constraints_valid) are critical,
// extended key usage is not, and the subject-alternative-name extension (when any
// name is present) is critical exactly when the subject is empty. The authority key
// identifier is the issuer's subject key identifier, when it has one. The CRL
// distribution points extension (when any URL is given) is not critical.
// Not thread-safe: signing changes the template (not_after, is_ca).
struct CertificateTemplate {
  CertificateSerial serial_number;
  Name subject;
  keys::PublicKey public_key;
  base::TimePoint not_before;
  base::TimePoint not_after;
  pki::KeyUsage key_usage = 0;
  std::vector<ExtKeyUsage> ext_key_usage;
  bool basic_constraints_valid = false;
  bool is_ca = false;
  std::vector<std::string> dns_names;
  std::vector<std::string> email_addresses;
  std::vector<IPAddress> ip_addresses;
  std::vector<std::string> uris;
  std::vector<std::string> crl_distribution_points;  // URLs of the CRL
};

}  // namespace morwick::pki
