/*
 * Turns usage names into key usage bits and extended key usages, and extended key usages into
 * object identifiers. The two public builders differ only in the bits they start from; a shared
 * routine looks each name up in the key usage table and then in the extended one. Matching is
 * exact, so case and spacing count, and a single unknown name makes the whole call fail.
 */
#include "pki/key_usage.h"

#include <utility>

#include "base/format.h"

namespace morwick::pki {
namespace {

// Names may share a bit, as "signing" and "digital signature" do; bits are ORed, so giving both
// changes nothing.
constexpr std::pair<std::string_view, KeyUsage> kKeyUsageNames[] = {
    {"signing", kKeyUsageDigitalSignature},
    {"digital signature", kKeyUsageDigitalSignature},
    {"content commitment", kKeyUsageContentCommitment},
    {"key encipherment", kKeyUsageKeyEncipherment},
    {"key agreement", kKeyUsageKeyAgreement},
    {"data encipherment", kKeyUsageDataEncipherment},
    {"cert sign", kKeyUsageCertSign},
    {"crl sign", kKeyUsageCRLSign},
    {"encipher only", kKeyUsageEncipherOnly},
    {"decipher only", kKeyUsageDecipherOnly},
};

// A name added here must not also stand in the table above, which is searched first and would hide
// it. "email protection" and "s/mime" give the same usage, so a list with both holds it twice.
constexpr std::pair<std::string_view, ExtKeyUsage> kExtKeyUsageNames[] = {
    {"any", ExtKeyUsage::kAny},
    {"server auth", ExtKeyUsage::kServerAuth},
    {"client auth", ExtKeyUsage::kClientAuth},
    {"code signing", ExtKeyUsage::kCodeSigning},
    {"email protection", ExtKeyUsage::kEmailProtection},
    {"s/mime", ExtKeyUsage::kEmailProtection},
    {"ipsec end system", ExtKeyUsage::kIPSECEndSystem},
    {"ipsec tunnel", ExtKeyUsage::kIPSECTunnel},
    {"ipsec user", ExtKeyUsage::kIPSECUser},
    {"timestamping", ExtKeyUsage::kTimeStamping},
    {"ocsp signing", ExtKeyUsage::kOCSPSigning},
    {"microsoft sgc", ExtKeyUsage::kMicrosoftServerGatedCrypto},
    {"netscape sgc", ExtKeyUsage::kNetscapeServerGatedCrypto},
};

// `initial` holds bits set whatever the names say. An empty list with kKeyUsageCertSign gives 0x20
// | 0x01 | 0x04 = 0x25.
base::Result<KeyUsages> Build(const std::vector<std::string>& names, KeyUsage initial) {
  static const std::vector<std::string> kDefault = {"digital signature", "key encipherment"};
  const std::vector<std::string>& usages = names.empty() ? kDefault : names;
  KeyUsages out;
  out.key_usage = initial;
  std::vector<std::string> unknown;
  for (const std::string& name : usages) {
    bool found = false;
    for (const auto& [text, bit] : kKeyUsageNames) {
      if (text == name) {
        out.key_usage |= bit;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const auto& [text, usage] : kExtKeyUsageNames) {
        if (text == name) {
          out.ext_key_usage.push_back(usage);
          found = true;
          break;
        }
      }
    }
    // Gathered rather than returned at once, so that the error can name them all.
    if (!found) unknown.push_back(name);
  }
  if (!unknown.empty()) return base::Fail("unknown key usages: %v", unknown);
  return out;
}

}  // namespace

std::string_view ExtKeyUsageOid(ExtKeyUsage usage) {
  switch (usage) {
    case ExtKeyUsage::kAny:
      return "2.5.29.37.0";
    case ExtKeyUsage::kServerAuth:
      return "1.3.6.1.5.5.7.3.1";
    case ExtKeyUsage::kClientAuth:
      return "1.3.6.1.5.5.7.3.2";
    case ExtKeyUsage::kCodeSigning:
      return "1.3.6.1.5.5.7.3.3";
    case ExtKeyUsage::kEmailProtection:
      return "1.3.6.1.5.5.7.3.4";
    case ExtKeyUsage::kIPSECEndSystem:
      return "1.3.6.1.5.5.7.3.5";
    case ExtKeyUsage::kIPSECTunnel:
      return "1.3.6.1.5.5.7.3.6";
    case ExtKeyUsage::kIPSECUser:
      return "1.3.6.1.5.5.7.3.7";
    case ExtKeyUsage::kTimeStamping:
      return "1.3.6.1.5.5.7.3.8";
    case ExtKeyUsage::kOCSPSigning:
      return "1.3.6.1.5.5.7.3.9";
    case ExtKeyUsage::kMicrosoftServerGatedCrypto:
      return "1.3.6.1.4.1.311.10.3.3";
    case ExtKeyUsage::kNetscapeServerGatedCrypto:
      return "2.16.840.1.113730.4.1";
  }
  // Reached only by a value that is none of the enumerators; without a default case, compilers can
  // warn when a new one is not handled.
  return "";
}

base::Result<KeyUsages> BuildKeyUsages(const std::vector<std::string>& usages, bool is_ca) {
  return Build(usages, is_ca ? kKeyUsageCertSign : 0);
}

base::Result<KeyUsages> BuildKeyUsagesKube(const std::vector<std::string>& usages) {
  return Build(usages, 0);
}

}  // namespace morwick::pki
