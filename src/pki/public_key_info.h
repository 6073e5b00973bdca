// Writing a public key into an X.509 SubjectPublicKeyInfo.
#pragma once

#include <openssl/x509.h>

#include "base/error.h"
#include "keys/public_key.h"

namespace morwick::pki {

// Sets `x509`'s SubjectPublicKeyInfo to `key`. RSA, ECDSA (named curve, uncompressed
// point) and Ed25519 keys are written from their raw values, which avoids OpenSSL's
// much slower generic key encoder; other kinds go through that encoder.
base::Status SetCertificatePublicKey(X509* x509, const keys::PublicKey& key);

}  // namespace morwick::pki
