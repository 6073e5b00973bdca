// The certificates that AWS publishes for verifying the RSA-2048 signatures of EC2
// instance identity documents, one per region. The table is generated at build time
// from src/auth/data/aws-iid-rsa2048-certificates.json.
#pragma once

#include <span>
#include <string_view>

namespace morwick::auth {

struct AwsRegionCertificate {
  std::string_view region;
  // The PEM text as published.
  std::string_view pem;
};

// The built-in table, in the order of the data file.
std::span<const AwsRegionCertificate> AwsRegionalCertificateTable();

}  // namespace morwick::auth
