/*
 * Maps a numeric revocation reason to its RFC 5280 name through a switch over CRLReason.
 */
#include "pki/crl_reason.h"

namespace morwick::pki {

std::string_view CRLReasonName(int code) {
  // The enum's underlying type is int, so the cast is defined for any code; 7, 11 or -1 match no
  // case and reach the empty result.
  switch (static_cast<CRLReason>(code)) {
    case CRLReason::kUnspecified:
      return "unspecified";
    case CRLReason::kKeyCompromise:
      return "keyCompromise";
    case CRLReason::kCACompromise:
      return "cACompromise";
    case CRLReason::kAffiliationChanged:
      return "affiliationChanged";
    case CRLReason::kSuperseded:
      return "superseded";
    case CRLReason::kCessationOfOperation:
      return "cessationOfOperation";
    case CRLReason::kCertificateHold:
      return "certificateHold";
    case CRLReason::kRemoveFromCRL:
      return "removeFromCRL";
    case CRLReason::kPrivilegeWithdrawn:
      return "privilegeWithdrawn";
    case CRLReason::kAACompromise:
      return "aACompromise";
  }
  return "";
}

}  // namespace morwick::pki
