// X.509 key usages and extended key usages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::pki {

// Key-usage bits; bit n is bit n of the DER KeyUsage BIT STRING.
using KeyUsage = uint32_t;
inline constexpr KeyUsage kKeyUsageDigitalSignature = 1u << 0;
inline constexpr KeyUsage kKeyUsageContentCommitment = 1u << 1;
inline constexpr KeyUsage kKeyUsageKeyEncipherment = 1u << 2;
inline constexpr KeyUsage kKeyUsageDataEncipherment = 1u << 3;
inline constexpr KeyUsage kKeyUsageKeyAgreement = 1u << 4;
inline constexpr KeyUsage kKeyUsageCertSign = 1u << 5;
inline constexpr KeyUsage kKeyUsageCRLSign = 1u << 6;
inline constexpr KeyUsage kKeyUsageEncipherOnly = 1u << 7;
inline constexpr KeyUsage kKeyUsageDecipherOnly = 1u << 8;
inline constexpr int kKeyUsageBitCount = 9;

enum class ExtKeyUsage {
  kAny,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kIPSECEndSystem,
  kIPSECTunnel,
  kIPSECUser,
  kTimeStamping,
  kOCSPSigning,
  kMicrosoftServerGatedCrypto,
  kNetscapeServerGatedCrypto,
};

// The dotted object identifier, such as "1.3.6.1.5.5.7.3.1" for kServerAuth.
std::string_view ExtKeyUsageOid(ExtKeyUsage usage);

struct KeyUsages {
  KeyUsage key_usage = 0;
  std::vector<ExtKeyUsage> ext_key_usage;  // in name order, repeats kept
};

// Key usages from the usage names of a Kubernetes certificate request ("digital
// signature", "server auth", ...). An empty list means "digital signature" and "key
// encipherment"; with `is_ca` the certificate-signing bit is set too.
// Error: "unknown key usages: %v" listing every unknown name.
base::Result<KeyUsages> BuildKeyUsages(const std::vector<std::string>& usages, bool is_ca);
// The same without the CA flag, for Kubernetes CertificateSigningRequest objects.
base::Result<KeyUsages> BuildKeyUsagesKube(const std::vector<std::string>& usages);

}  // namespace morwick::pki
