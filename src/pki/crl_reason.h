// The reasons for revoking a certificate (RFC 5280 section 5.3.1, CRLReason).
#pragma once

#include <string_view>

namespace morwick::pki {

enum class CRLReason : int {
  kUnspecified = 0,
  kKeyCompromise = 1,
  kCACompromise = 2,
  kAffiliationChanged = 3,
  kSuperseded = 4,
  kCessationOfOperation = 5,
  kCertificateHold = 6,
  // 7 is not used.
  kRemoveFromCRL = 8,
  kPrivilegeWithdrawn = 9,
  kAACompromise = 10,
};

// RFC 5280's name of `code` ("keyCompromise"); empty for a code it does not define.
std::string_view CRLReasonName(int code);

}  // namespace morwick::pki
