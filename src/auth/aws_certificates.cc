/*
 * Builds the region-to-certificates map and answers lookups in it. Builtin parses the compiled-in
 * table once and shares the result. Extended and ExtendedByFile obtain further entries from the
 * config parsers and pass them to Extend, which adds them to a copy.
 */
#include "auth/aws_certificates.h"

#include "auth/aws_certificate_table.h"
#include "base/format.h"
#include "pki/parse_certificate.h"

namespace morwick::auth {

std::shared_ptr<const AwsCertificates> AwsCertificates::Builtin() {
  // Initialisation of a local static runs once even with concurrent first callers, so no lock is
  // needed.
  static const std::shared_ptr<const AwsCertificates> builtin = [] {
    auto table = std::make_shared<AwsCertificates>();
    for (const AwsRegionCertificate& entry : AwsRegionalCertificateTable()) {
      auto certificates = pki::ParseCertificatePEM(entry.pem);
      if (!certificates) continue;
      table->by_region_[std::string(entry.region)] = std::move(*certificates);
    }
    return table;
  }();
  return builtin;
}

base::Result<std::shared_ptr<const AwsCertificates>> AwsCertificates::Extended(
    std::string_view json) {
  auto regions = config::ParseAwsCertificatesDocument(json);
  if (!regions) return base::Fail(regions.error());
  return Extend(std::move(*regions));
}

base::Result<std::shared_ptr<const AwsCertificates>> AwsCertificates::ExtendedByFile(
    const std::string& path) {
  auto regions = config::ReadAwsCertificatesFile(path);
  if (!regions) return base::Fail(regions.error());
  return Extend(std::move(*regions));
}

std::shared_ptr<const AwsCertificates> AwsCertificates::Extend(
    std::vector<config::AwsRegionCertificates> regions) {
  // Copying the built-in table keeps the shared instance unchanged for its other holders.
  auto table = std::make_shared<AwsCertificates>(*Builtin());
  for (config::AwsRegionCertificates& region : regions) {
    // operator[] creates an empty list for a new region, so new and known regions both take the
    // append below.
    std::vector<pki::Certificate>& list = table->by_region_[region.region];
    list.insert(list.end(), region.certificates.begin(), region.certificates.end());
  }
  return table;
}

const std::vector<pki::Certificate>& AwsCertificates::GetAwsPublicKeyForRegion(
    std::string_view region) const {
  // The result is a reference, so a miss needs an empty vector that outlives the call.
  static const std::vector<pki::Certificate> kNone;
  auto it = by_region_.find(region);
  return it == by_region_.end() ? kNone : it->second;
}

}  // namespace morwick::auth
