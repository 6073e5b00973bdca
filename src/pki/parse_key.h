// Reading private and public keys from PEM text.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "keys/public_key.h"
#include "keys/signer.h"

namespace morwick::pki {

// The first PEM block as a private key, by block type: "PRIVATE KEY" (PKCS#8; RSA,
// ECDSA or Ed25519), "EC PRIVATE KEY" (SEC 1), "RSA PRIVATE KEY" (PKCS#1, then
// checked for consistency). Errors: "error decoding private key PEM block",
// "error parsing pkcs#8 private key: %s", "error parsing ecdsa private key: %s",
// "error parsing rsa private key: %s", "rsa private key failed validation: %s",
// "unknown private key type: %s".
base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyPEM(std::string_view pem);

// The first PEM block as a private key, whatever its type, tried as PKCS#1, then
// PKCS#8, then SEC 1; `path` only names the file in messages.
// Errors: "error decoding private key from PEM file %q",
// "found unknown private key type in PKCS#8 wrapping", "failed to parse private key".
base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyFromPem(std::string_view pem,
                                                                   std::string_view path);

// The first PEM block as a public key: "PUBLIC KEY" (PKIX) or "RSA PUBLIC KEY" (PKCS#1).
// Errors: "error decoding public key PEM block", "error parsing pkix public key: %s",
// "error parsing pkcs#1 public key: %s", "unknown public key type: %s".
base::Result<keys::PublicKey> ParsePublicKeyPEM(std::string_view pem);

}  // namespace morwick::pki
