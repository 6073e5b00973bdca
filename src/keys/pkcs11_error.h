// Errors carrying a PKCS#11 return value.
#pragma once

#include <string_view>

#include "base/error.h"
#include "keys/pkcs11.h"

namespace morwick::keys {

// The kind of an error returned by a PKCS#11 function.
struct PKCS11Error {
  CK_RV rv = CKR_OK;
};

// The name of a return value ("CKR_DEVICE_REMOVED"); "CKR_VENDOR_DEFINED" or
// "unknown error" for values without a standard name.
std::string_view ReturnValueName(CK_RV rv);

// "pkcs11: 0x32: CKR_DEVICE_REMOVED", of kind PKCS11Error{rv}.
base::Error NewPKCS11Error(CK_RV rv);

// The return value of an error that is itself (not wrapped) a PKCS#11 error.
inline const PKCS11Error* OwnPKCS11Error(const base::Error& error) {
  return error.OwnKind<PKCS11Error>();
}

}  // namespace morwick::keys
