/*
 * Holds an X.509 certificate as its DER bytes plus an OpenSSL object, in one record shared by all
 * copies of a handle. FromDer and FromX509 start with the OpenSSL object, while FromSigned stores
 * only bytes, validity and the self-signed answer. Accessors that need more go through x509(),
 * which parses on first use. The record is const once shared, so factories fill it completely
 * first, and later changes are limited to the mutable caches, each with its own synchronization.
 * Except for the bool test and ==, members need a handle that is not absent, because they
 * dereference data_ unchecked.
 */
#include "pki/certificate.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "base/format.h"
#include "pki/chain.h"
#include "pki/der.h"

namespace morwick::pki {
namespace {

std::vector<uint8_t> NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) {
    base::ClearOpenSSLErrors();
    return {};
  }
  return std::vector<uint8_t>(der, der + len);
}

}  // namespace

base::Result<Certificate> Certificate::FromDer(std::span<const uint8_t> der) {
  // d2i_X509 stops at the end of the certificate and does not report bytes after it, so the extent
  // is checked first.
  if (auto status = CheckSingleDerElement(der); !status) return std::unexpected(status.error());
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = der.data();
  base::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) return base::Fail("%s", base::OpenSSLErrorText());
  // Only versions 1 to 3 exist (encoded as 0 to 2); OpenSSL takes any number, and a
  // certificate of an unknown version would pass checks written for versions 1 and 2.
  if (const long version = X509_get_version(x509.get()); version < 0 || version > 2) {
    return base::Fail("invalid certificate version");
  }
  // Decodes and caches the extensions; certificates whose extensions do not decode
  // are refused rather than half-understood.
  if ((X509_get_extension_flags(x509.get()) & EXFLAG_INVALID) != 0) {
    // Decoding may leave entries in OpenSSL's per-thread error queue; left there, they could
    // appear in the text of a later, unrelated failure.
    base::ClearOpenSSLErrors();
    return base::Fail("invalid certificate extensions");
  }
  auto not_before = TimeFromAsn1(X509_get0_notBefore(x509.get()));
  auto not_after = TimeFromAsn1(X509_get0_notAfter(x509.get()));
  if (!not_before || !not_after) return base::Fail("invalid certificate validity");
  auto data = std::make_shared<Data>();
  data->x509 = std::move(x509);
  data->raw.assign(der.begin(), der.end());
  data->not_before = *not_before;
  data->not_after = *not_after;
  Certificate cert;
  cert.data_ = std::move(data);
  return cert;
}

Certificate Certificate::FromX509(base::X509Ptr x509) {
  auto data = std::make_shared<Data>();
  unsigned char* out = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, and `owned` then frees it.
  const int len = i2d_X509(x509.get(), &out);
  if (len > 0) {
    base::OpenSSLBytesPtr owned(out);
    data->raw.assign(out, out + len);
  }
  // Called for its side effect: the extensions are decoded and cached before the certificate is
  // shared. Unlike in FromDer, undecodable extensions are not refused, and an unreadable validity
  // time becomes a default TimePoint.
  X509_get_extension_flags(x509.get());
  base::ClearOpenSSLErrors();
  data->not_before = TimeFromAsn1(X509_get0_notBefore(x509.get())).value_or(base::TimePoint());
  data->not_after = TimeFromAsn1(X509_get0_notAfter(x509.get())).value_or(base::TimePoint());
  data->x509 = std::move(x509);
  Certificate cert;
  cert.data_ = std::move(data);
  return cert;
}

base::Result<Certificate> Certificate::FromSigned(std::vector<uint8_t> der,
                                                  base::TimePoint not_before,
                                                  base::TimePoint not_after, bool self_signed) {
  if (auto status = CheckSingleDerElement(der); !status) return std::unexpected(status.error());
  auto data = std::make_shared<Data>();
  data->raw = std::move(der);
  // X.509 validity times have whole seconds, so the fraction is dropped: 12:00:00.750 is kept as
  // 12:00:00, as a parsed certificate would show it.
  data->not_before = std::chrono::floor<std::chrono::seconds>(not_before);
  data->not_after = std::chrono::floor<std::chrono::seconds>(not_after);
  data->self_signed.store(self_signed ? SelfSigned::kYes : SelfSigned::kNo,
                          std::memory_order_relaxed);
  Certificate cert;
  cert.data_ = std::move(data);
  return cert;
}

X509* Certificate::x509() const {
  // Concurrent first callers wait here until one of them has parsed. A failed parse is not tried
  // again: the flag is spent, and every later call returns nullptr.
  std::call_once(data_->parse_once, [this] {
    if (data_->x509) return;
    const unsigned char* p = data_->raw.data();
    data_->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(data_->raw.size())));
    // Fills OpenSSL's extension cache while still inside the once block, so later readers find it
    // ready.
    if (data_->x509) X509_get_extension_flags(data_->x509.get());
    base::ClearOpenSSLErrors();
  });
  return data_->x509.get();
}

bool Certificate::IsSelfSigned() const {
  SelfSigned known = data_->self_signed.load(std::memory_order_relaxed);
  if (known == SelfSigned::kUnknown) {
    known = VerifiesAgainst(*this, *this) ? SelfSigned::kYes : SelfSigned::kNo;
    // Relaxed order is enough because the value stands alone: no other data is published through
    // it.
    data_->self_signed.store(known, std::memory_order_relaxed);
  }
  return known == SelfSigned::kYes;
}

// Accessors below answer "absent" values when a lazily parsed certificate does not parse.

std::vector<uint8_t> Certificate::RawSubject() const {
  X509* x = x509();
  return x ? NameDer(X509_get_subject_name(x)) : std::vector<uint8_t>();
}

std::vector<uint8_t> Certificate::RawIssuer() const {
  X509* x = x509();
  return x ? NameDer(X509_get_issuer_name(x)) : std::vector<uint8_t>();
}

CertificateSerial Certificate::Serial() const {
  X509* x = x509();
  if (x == nullptr) return CertificateSerial();
  // ASN1_INTEGER keeps the sign in its type field and only the magnitude in its bytes, so a
  // negative serial loses its sign here.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  return CertificateSerial(
      std::vector<uint8_t>(data, data + static_cast<size_t>(ASN1_STRING_length(serial))));
}

std::string Certificate::SubjectCommonName() const {
  X509* x = x509();
  if (x == nullptr) return "";
  const X509_NAME* name = X509_get_subject_name(x);
  // Starting from -1 makes the search include entry 0; a negative result means that there is no
  // common name.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    base::ClearOpenSSLErrors();
    return "";
  }
  // The converted text was allocated by OpenSSL. It gets an owner before the string is built, so
  // it is freed even if that construction throws.
  base::OpenSSLBytesPtr owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
}

int Certificate::Version() const {
  X509* x = x509();
  return x ? static_cast<int>(X509_get_version(x)) + 1 : 0;
}

keys::PublicKey Certificate::PublicKey() const {
  X509* x = x509();
  return x ? keys::PublicKey::Share(X509_get0_pubkey(x)) : keys::PublicKey();
}

// The lock covers only the remembered key, not the comparison, so a slow Equal does not block
// other threads. A mismatch is not remembered, and a new match replaces the previous one.
bool Certificate::HasPublicKey(const keys::PublicKey& key) const {
  {
    std::lock_guard lock(data_->matched_mu);
    if (key.Is(data_->matched_key)) return true;
  }
  if (!PublicKey().Equal(key)) return false;
  std::lock_guard lock(data_->matched_mu);
  data_->matched_key = key.Handle();
  return true;
}

namespace {

// Zero for an unparsable certificate makes each flag test below answer false.
uint32_t Flags(X509* x) { return x ? X509_get_extension_flags(x) : 0; }

}  // namespace

bool Certificate::BasicConstraintsValid() const { return (Flags(x509()) & EXFLAG_BCONS) != 0; }

bool Certificate::IsCA() const { return (Flags(x509()) & EXFLAG_CA) != 0; }

int Certificate::MaxPathLen() const {
  X509* x = x509();
  return x ? static_cast<int>(X509_get_pathlen(x)) : -1;
}

bool Certificate::HasKeyUsage() const { return (Flags(x509()) & EXFLAG_KUSAGE) != 0; }

pki::KeyUsage Certificate::KeyUsage() const {
  // This test is required: without the extension, X509_get_key_usage returns a value with all bits
  // set, which would read as every usage.
  if (!HasKeyUsage()) return 0;
  // OpenSSL reports the first two bytes of the BIT STRING, first byte in the low
  // eight bits; bit n of the BIT STRING is bit (7 - n % 8) of byte n / 8.
  const uint32_t ossl = X509_get_key_usage(x509());
  pki::KeyUsage usage = 0;
  // Bit 5 (keyCertSign) is mask 0x04 of the first byte, since 7 - 5 = 2, and becomes 1 << 5 = 32.
  // Bit 8 (decipherOnly) is mask 0x80 of the second byte and becomes 256.
  for (int bit = 0; bit < kKeyUsageBitCount; ++bit) {
    const uint32_t byte = bit < 8 ? (ossl & 0xff) : ((ossl >> 8) & 0xff);
    if ((byte >> (7 - bit % 8)) & 1) usage |= 1u << bit;
  }
  return usage;
}

std::vector<uint8_t> Certificate::SubjectKeyId() const {
  X509* x = x509();
  const ASN1_OCTET_STRING* id = x ? X509_get0_subject_key_id(x) : nullptr;
  if (id == nullptr) return {};
  const unsigned char* bytes = ASN1_STRING_get0_data(id);
  return std::vector<uint8_t>(bytes, bytes + ASN1_STRING_length(id));
}

bool operator==(const Certificate& a, const Certificate& b) {
  // Two absent handles are equal, and an absent one differs from any present one. This has to come
  // first because Raw needs data_.
  if (!a || !b) return !a && !b;
  return a.Raw() == b.Raw();
}

}  // namespace morwick::pki
