// A parsed X.509 certificate.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/openssl.h"
#include "keys/public_key.h"
#include "pki/key_usage.h"
#include "pki/serial_number.h"

namespace morwick::pki {

// A certificate handle. A default-constructed handle is absent (a "nil" entry of a
// list). Copies share one immutable certificate.
// Thread safety: immutable; safe for concurrent use.
class Certificate {
 public:
  Certificate() = default;

  // Parses exactly one DER certificate. Bytes after it ("trailing data"), malformed
  // DER, a version other than 1, 2 or 3, and undecodable extensions are errors.
  static base::Result<Certificate> FromDer(std::span<const uint8_t> der);
  // Wraps an OpenSSL certificate (taking ownership); its DER bytes are the
  // certificate's encoding, empty when it cannot be encoded.
  static Certificate FromX509(base::X509Ptr x509);
  // A certificate this process has just encoded and signed, whose validity and
  // self-signedness are known: the DER is checked to be one element and parsed only
  // when something needs more than Raw, NotBefore, NotAfter or IsSelfSigned.
  // Parsing a certificate costs OpenSSL 3.0 several times an ECDSA signature, so the
  // issuing path skips it.
  static base::Result<Certificate> FromSigned(std::vector<uint8_t> der, base::TimePoint not_before,
                                              base::TimePoint not_after, bool self_signed);

  explicit operator bool() const { return data_ != nullptr; }

  // The DER bytes ("Raw"); empty when the certificate cannot be encoded.
  const std::vector<uint8_t>& Raw() const { return data_->raw; }
  // The DER of the subject and issuer names.
  std::vector<uint8_t> RawSubject() const;
  std::vector<uint8_t> RawIssuer() const;
  // The first common name of the subject, "" without one.
  std::string SubjectCommonName() const;
  // The serial number's magnitude (a negative serial, which RFC 5280 forbids, gives
  // its absolute value); zero when the certificate cannot be parsed.
  CertificateSerial Serial() const;
  // 1, 2 or 3.
  int Version() const;
  base::TimePoint NotBefore() const { return data_->not_before; }
  base::TimePoint NotAfter() const { return data_->not_after; }
  keys::PublicKey PublicKey() const;
  // Whether `key` is the certificate's public key (keys::PublicKey::Equal). The last key
  // found to match is remembered without being kept alive, so that the signing key of
  // a bundle is compared with its certificate once rather than per issuance.
  bool HasPublicKey(const keys::PublicKey& key) const;

  bool BasicConstraintsValid() const;
  bool IsCA() const;
  // The path-length limit of the basic constraints, -1 when absent.
  int MaxPathLen() const;
  // Whether the key-usage extension is present, and its bits (0 without it).
  bool HasKeyUsage() const;
  pki::KeyUsage KeyUsage() const;
  // The subject key identifier; empty without one.
  std::vector<uint8_t> SubjectKeyId() const;

  // The OpenSSL certificate, parsed on first use for certificates made by FromSigned;
  // nullptr only if that parse fails.
  X509* x509() const;
  // Whether the certificate verifies against itself (see pki::VerifiesAgainst): known
  // for FromSigned, otherwise checked on the first call and kept for every copy, so
  // that a chain held by a signing bundle is checked once rather than per issuance.
  bool IsSelfSigned() const;

  // Same DER bytes.
  friend bool operator==(const Certificate& a, const Certificate& b);

 private:
  enum class SelfSigned : uint8_t { kUnknown, kNo, kYes };
  struct Data {
    mutable std::once_flag parse_once;
    mutable base::X509Ptr x509;  // set once, under parse_once, when created lazily
    std::vector<uint8_t> raw;
    base::TimePoint not_before;
    base::TimePoint not_after;
    // kUnknown until known; concurrent first calls may both check, with one answer.
    mutable std::atomic<SelfSigned> self_signed{SelfSigned::kUnknown};
    mutable std::mutex matched_mu;
    mutable std::weak_ptr<EVP_PKEY> matched_key;  // guarded by matched_mu
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace morwick::pki
