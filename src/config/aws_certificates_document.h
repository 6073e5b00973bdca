// The document of further AWS regional certificates that
// identityDocument.keySources.awsCertificatesFile names: a JSON object from region
// name to the PEM text of one or more certificates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pki/certificate.h"

namespace morwick::config {

struct AwsRegionCertificates {
  std::string region;
  std::vector<pki::Certificate> certificates;
};

// The document's regions by name. Errors: "invalid AWS certificates
// document: %s", "invalid AWS certificates for region %q: %w".
// Thread safety: safe for concurrent use.
base::Result<std::vector<AwsRegionCertificates>> ParseAwsCertificatesDocument(
    std::string_view json);

// The document in the file at `path`; errors "while reading the AWS certificates file
// %s: %w" around the reading's and the parsing's.
base::Result<std::vector<AwsRegionCertificates>> ReadAwsCertificatesFile(const std::string& path);

}  // namespace morwick::config
