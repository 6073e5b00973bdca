#include "auth/aws_certificates.h"

#include "auth/aws_certificate_table.h"
#include "auth/strict_json.h"
#include "base/file.h"
#include "base/format.h"
#include "pki/parse_certificate.h"

namespace morwick::auth {
namespace {

// Far larger than any list of regional certificates.
constexpr size_t kMaxCertificatesFileSize = 4 << 20;

}  // namespace

std::shared_ptr<const AwsCertificates> AwsCertificates::Builtin() {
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
  auto document = ParseStrictJSON(json);
  if (!document) return base::Fail("invalid AWS certificates document: %s", document.error());
  if (!document->is_object()) {
    return base::Fail("invalid AWS certificates document: %s",
                      "expected an object from region name to PEM text");
  }
  auto table = std::make_shared<AwsCertificates>(*Builtin());
  for (const auto& [region, value] : document->items()) {
    if (!value.is_string()) {
      return base::Fail("invalid AWS certificates for region %q: %w", region,
                        base::Error("expected PEM text"));
    }
    auto certificates = pki::ParseCertificatePEM(value.get<std::string>());
    if (!certificates) {
      return base::Fail("invalid AWS certificates for region %q: %w", region, certificates.error());
    }
    std::vector<pki::Certificate>& list = table->by_region_[region];
    list.insert(list.end(), certificates->begin(), certificates->end());
  }
  return std::shared_ptr<const AwsCertificates>(std::move(table));
}

base::Result<std::shared_ptr<const AwsCertificates>> AwsCertificates::ExtendedByFile(
    const std::string& path) {
  auto text = base::ReadFile(path, kMaxCertificatesFileSize);
  if (!text)
    return base::Fail("while reading the AWS certificates file %s: %w", path, text.error());
  auto table = Extended(*text);
  if (!table) {
    return base::Fail("while reading the AWS certificates file %s: %w", path, table.error());
  }
  return table;
}

const std::vector<pki::Certificate>& AwsCertificates::GetAwsPublicKeyForRegion(
    std::string_view region) const {
  static const std::vector<pki::Certificate> kNone;
  auto it = by_region_.find(region);
  return it == by_region_.end() ? kNone : it->second;
}

}  // namespace morwick::auth
