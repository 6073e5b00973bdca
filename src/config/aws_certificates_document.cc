/*
 * Turns a JSON object into a list with one entry per region, each holding the certificates parsed
 * from that region's PEM text. The file variant reads the text under a size cap, hands it to the
 * document parser and puts the path around errors from either step. One bad region fails the whole
 * document, so callers never get a partial list.
 */
#include "config/aws_certificates_document.h"

#include "base/file.h"
#include "base/format.h"
#include "base/strict_json.h"
#include "pki/parse_certificate.h"

namespace morwick::config {
namespace {

// Far larger than any list of regional certificates.
constexpr size_t kMaxCertificatesFileSize = 4 << 20;

}  // namespace

base::Result<std::vector<AwsRegionCertificates>> ParseAwsCertificatesDocument(
    std::string_view json) {
  auto document = base::ParseStrictJSON(json);
  if (!document) return base::Fail("invalid AWS certificates document: %s", document.error());
  // The loop below takes member names as region names, so an array or a bare value is refused
  // first. An empty object passes and gives an empty list.
  if (!document->is_object()) {
    return base::Fail("invalid AWS certificates document: %s",
                      "expected an object from region name to PEM text");
  }
  std::vector<AwsRegionCertificates> regions;
  for (const auto& [region, value] : document->items()) {
    if (!value.is_string()) {
      return base::Fail("invalid AWS certificates for region %q: %w", region,
                        base::Error("expected PEM text"));
    }
    auto certificates = pki::ParseCertificatePEM(value.get<std::string>());
    if (!certificates) {
      return base::Fail("invalid AWS certificates for region %q: %w", region, certificates.error());
    }
    regions.push_back({region, std::move(*certificates)});
  }
  return regions;
}

base::Result<std::vector<AwsRegionCertificates>> ReadAwsCertificatesFile(const std::string& path) {
  auto text = base::ReadFile(path, kMaxCertificatesFileSize);
  if (!text) {
    return base::Fail("while reading the AWS certificates file %s: %w", path, text.error());
  }
  auto regions = ParseAwsCertificatesDocument(*text);
  if (!regions) {
    return base::Fail("while reading the AWS certificates file %s: %w", path, regions.error());
  }
  return regions;
}

}  // namespace morwick::config
