// Certificates as PEM text, as base64 DER and as DER. A parsed certificate keeps
// its exact encoding, answers every accessor, and survives writing as PEM and
// reading back.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "pki/certificate.h"
#include "pki/encode.h"
#include "pki/parse_certificate.h"

namespace {

using morwick::pki::Certificate;

void Inspect(const Certificate& cert) {
  (void)cert.RawSubject();
  (void)cert.RawIssuer();
  (void)cert.SubjectCommonName();
  const int version = cert.Version();
  MORWICK_FUZZ_CHECK(version >= 1 && version <= 3);
  (void)cert.PublicKey().Der();
  (void)cert.IsCA();
  MORWICK_FUZZ_CHECK(cert.MaxPathLen() >= -1);
  (void)cert.KeyUsage();
  (void)cert.SubjectKeyId();
  // The validity times keep the order of the encoded times (those beyond the
  // clock's range are clamped to its ends, so a strict order may become equality).
  const int order =
      ASN1_TIME_compare(X509_get0_notBefore(cert.x509()), X509_get0_notAfter(cert.x509()));
  if (order < 0) MORWICK_FUZZ_CHECK(cert.NotBefore() <= cert.NotAfter());
  if (order == 0) MORWICK_FUZZ_CHECK(cert.NotBefore() == cert.NotAfter());
  if (order > 0) MORWICK_FUZZ_CHECK(cert.NotBefore() >= cert.NotAfter());
}

void RoundTrip(const std::vector<Certificate>& certs) {
  auto again = morwick::pki::ParseCertificatePEM(morwick::pki::EncodeChain(certs));
  MORWICK_FUZZ_CHECK(again.has_value());
  MORWICK_FUZZ_CHECK(*again == certs);
  for (size_t i = 0; i < certs.size(); ++i) {
    MORWICK_FUZZ_CHECK((*again)[i].NotBefore() == certs[i].NotBefore());
    MORWICK_FUZZ_CHECK((*again)[i].NotAfter() == certs[i].NotAfter());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto cert = Certificate::FromDer(bytes)) {
    MORWICK_FUZZ_CHECK(std::ranges::equal(cert->Raw(), bytes));
    Inspect(*cert);
    RoundTrip({*cert});
  }
  const auto text = morwick::fuzz::AsText(data, size);
  if (auto certs = morwick::pki::ParseCertificatePEM(text)) {
    MORWICK_FUZZ_CHECK(!certs->empty());
    for (const Certificate& cert : *certs) Inspect(cert);
    RoundTrip(*certs);
  }
  if (auto cert = morwick::pki::ParseCertificateBase64DER(text)) Inspect(*cert);
  return 0;
}
