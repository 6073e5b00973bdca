// The regional certificates that AWS instance identity signatures are verified with:
// the built-in table, optionally extended by a file of further certificates.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/aws_certificates_document.h"
#include "pki/certificate.h"

namespace morwick::auth {

// Thread safety: immutable once built; safe for concurrent use.
class AwsCertificates {
 public:
  // The built-in table, parsed once on first use. An entry that does not parse is left
  // out (its region then counts as unsupported).
  static std::shared_ptr<const AwsCertificates> Builtin();

  // The built-in table extended by `json` (config::ParseAwsCertificatesDocument, whose
  // errors are returned). Certificates of a region already in the table are added to
  // its own.
  static base::Result<std::shared_ptr<const AwsCertificates>> Extended(std::string_view json);
  // Extended by the contents of the file at `path` (config::ReadAwsCertificatesFile,
  // whose errors are returned).
  static base::Result<std::shared_ptr<const AwsCertificates>> ExtendedByFile(
      const std::string& path);

  // The certificates of `region`; empty for a region without any.
  const std::vector<pki::Certificate>& GetAwsPublicKeyForRegion(std::string_view region) const;

  size_t RegionCount() const { return by_region_.size(); }

 private:
  static std::shared_ptr<const AwsCertificates> Extend(
      std::vector<config::AwsRegionCertificates> regions);

  std::map<std::string, std::vector<pki::Certificate>, std::less<>> by_region_;
};

}  // namespace morwick::auth
