// Writing private keys and certificates as PEM (no headers).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "keys/in_memory_key.h"
#include "keys/signer.h"
#include "pki/certificate.h"

namespace morwick::pki {

// RSA keys as PKCS#1 "RSA PRIVATE KEY", ECDSA keys as SEC 1 "EC PRIVATE KEY",
// Ed25519 keys as PKCS#8 "PRIVATE KEY". Keys that are not in memory (such as keys
// on a PKCS#11 device) give "error encoding private key: unknown key type: %T".
// The result holds key material: callers cleanse it when done.
base::Result<std::string> EncodePrivateKey(const keys::Signer& key);

// "RSA PRIVATE KEY" of an RSA key in memory.
base::Result<std::string> EncodePKCS1PrivateKey(const keys::InMemoryKey& key);
// "EC PRIVATE KEY" of an ECDSA key in memory.
base::Result<std::string> EncodeECPrivateKey(const keys::InMemoryKey& key);
// "PRIVATE KEY" of any key in memory.
base::Result<std::string> EncodePKCS8PrivateKey(const keys::InMemoryKey& key);

// "CERTIFICATE" blocks in list order, absent entries skipped:
// every certificate;
std::string EncodeChain(const std::vector<Certificate>& certificates);
// the certificates that are not self-signed (leaf and intermediates; roots dropped);
std::string EncodeX509Chain(const std::vector<Certificate>& certificates);
// only the self-signed certificates (the roots);
std::string EncodeCAChain(const std::vector<Certificate>& certificates);
// one certificate.
std::string EncodeX509(const Certificate& certificate);

}  // namespace morwick::pki
