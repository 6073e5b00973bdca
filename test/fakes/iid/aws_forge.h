// An identity-document forge for tests and local runs: EC2-shaped instance identity
// documents signed as PKCS#7 SignedData by a test key whose self-signed certificate
// joins the regional table through the extra-certificates file.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl.h"

namespace morwick::fakes::iid {

struct AwsSignerOptions {
  // Subject and issuer of the self-signed certificate.
  std::string common_name = "Test EC2 instance identity";
  long serial = 1;
  // Validity, in seconds relative to now.
  long not_before = -3600;
  long not_after = 365L * 24 * 3600;
};

struct AwsSignOptions {
  // Authenticated attributes (content type, signing time, message digest); without
  // them the signature covers the content alone.
  bool signed_attributes = true;
  // The signing time attribute; now when absent.
  std::optional<std::time_t> signing_time;
  // Carry the signer's certificate in the message.
  bool include_certificate = false;
  // Indefinite-length BER (streamed) instead of DER.
  bool streamed_ber = false;
};

// Thread safety: immutable after New; safe for concurrent use.
class AwsSigner {
 public:
  static base::Result<AwsSigner> New(const AwsSignerOptions& options = {});
  // The signer whose certificate and key CertificatePEM and KeyPEM wrote.
  static base::Result<AwsSigner> FromPEM(std::string_view certificate_pem,
                                         std::string_view key_pem);

  // The certificate, PEM.
  std::string CertificatePEM() const;
  // The private key, PKCS#8 PEM (for signing with the openssl command).
  std::string KeyPEM() const;
  // An extra-certificates document that lists the certificate under `region`.
  std::string CertificatesJSON(std::string_view region) const;
  // `content` signed as PKCS#7 SignedData with SHA-256, as a PEM block "PKCS7".
  base::Result<std::string> Sign(std::string_view content,
                                 const AwsSignOptions& options = {}) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
};

// The JSON of an identity document with the three keys the verifier reads and a few
// of the others that EC2 writes.
std::string AwsIdentityDocument(std::string_view account_id, std::string_view region,
                                std::string_view instance_id);

}  // namespace morwick::fakes::iid
