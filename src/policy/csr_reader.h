// Reading a PKCS#10 request's parts for enforcement.
//
// OpenSSL 3 sets up a whole decoder chain for the public key of every request it
// parses (d2i_X509_REQ), which costs more than verifying the request's signature.
// Requests with the usual keys and signatures (ECDSA on P-256, P-384 or P-521, and
// Ed25519) are read here with the same ASN.1 rules but with the key built directly
// from its encoded point, and the subject kept as its DER (OpenSSL would make a
// normalised copy of the name while decoding it; pki::ReadName reads it); every other
// request is read by OpenSSL as before.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/openssl.h"

namespace morwick::policy {

// What enforcement reads from a request. Owns what it points to.
class CsrParts {
 public:
  // The parts of one DER request; nullptr when it does not decode (bytes after it
  // included), as with d2i_X509_REQ.
  static std::unique_ptr<CsrParts> Read(std::span<const uint8_t> der);

  virtual ~CsrParts() = default;
  // The DER of the subject name as the request carries it; empty when the subject
  // is not a SEQUENCE.
  virtual std::span<const uint8_t> Subject() const = 0;
  // The requested extensions as X509_REQ_get_extensions gives them (nullptr when the
  // extension request is malformed). The caller frees them.
  virtual STACK_OF(X509_EXTENSION) * Extensions() const = 0;
  virtual int SignatureNid() const = 0;
  // The public key; nullptr when it cannot be decoded.
  virtual EVP_PKEY* PublicKey() const = 0;
  // The uncompressed point of an ECDSA key as the request carries it, when the key
  // was built from it; empty otherwise. Valid as long as this object.
  virtual std::span<const uint8_t> EncodedPoint() const = 0;
  // Whether the self-signature verifies under `key`, as X509_REQ_verify.
  virtual bool Verify(EVP_PKEY* key) const = 0;
};

}  // namespace morwick::policy
