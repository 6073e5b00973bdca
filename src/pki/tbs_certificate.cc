/*
 * Builds the DER body of a certificate from a template, the issuer and the subject's public key,
 * ready to be signed. EncodeTBSCertificate first encodes the parts that can fail (key, subject,
 * extensions), then appends the fields in the fixed X.509 order. Extensions decides which
 * extensions appear and whether they are critical, and the value helpers build their contents. DER
 * puts lengths before contents, so nested values are built from the inside out in temporary
 * vectors.
 */
#include "pki/tbs_certificate.h"

#include <span>
#include <string>

#include "base/format.h"
#include "keys/digest.h"
#include "pki/der.h"
#include "pki/extension.h"
#include "pki/name.h"
#include "pki/public_key_info.h"
#include "pki/signature.h"
#include "pki/text.h"

namespace morwick::pki {
namespace {

// The extension identifiers: 2.5.29.15, .37, .19, .14, .17 and .31.
constexpr uint8_t kKeyUsageOid[] = {0x06, 0x03, 0x55, 0x1d, 0x0f};
constexpr uint8_t kExtKeyUsageOid[] = {0x06, 0x03, 0x55, 0x1d, 0x25};
constexpr uint8_t kBasicConstraintsOid[] = {0x06, 0x03, 0x55, 0x1d, 0x13};
constexpr uint8_t kSubjectKeyIdOid[] = {0x06, 0x03, 0x55, 0x1d, 0x0e};
constexpr uint8_t kSubjectAltNameOid[] = {0x06, 0x03, 0x55, 0x1d, 0x11};
constexpr uint8_t kCRLDistributionPointsOid[] = {0x06, 0x03, 0x55, 0x1d, 0x1f};

// The span borrows the string's storage, so the string must outlive it and stay unmodified.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The KeyUsage BIT STRING: bit n of `usage` is bit n of the string, trailing zero
// bits dropped as DER requires of named bit lists.
std::vector<uint8_t> KeyUsageValue(KeyUsage usage) {
  // Rounded up to whole bytes, so that a bit count that is not a multiple of 8 still fits.
  uint8_t bytes[(kKeyUsageBitCount + 7) / 8] = {};
  for (int bit = 0; bit < kKeyUsageBitCount; ++bit) {
    // BIT STRINGs number bits from the most significant end, hence the shift down from 0x80: bit 0
    // becomes 0x80 and bit 2 becomes 0x20.
    if ((usage & (1u << bit)) != 0) bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  size_t length = sizeof(bytes);
  while (length > 0 && bytes[length - 1] == 0) --length;
  uint8_t unused = 0;
  if (length > 0) {
    // Counts the zero bits below the lowest set bit. The loop ends because trimming left a
    // non-zero last byte. Usage bits 0 and 2 give the byte 0xa0 with 5 unused bits, so the value
    // is 03 02 05 a0.
    for (uint8_t last = bytes[length - 1]; (last & 1) == 0; last >>= 1) ++unused;
  }
  std::vector<uint8_t> value;
  AppendDerHeader(value, 0x03, length + 1);
  value.push_back(unused);
  value.insert(value.end(), bytes, bytes + length);
  return value;
}

std::vector<uint8_t> ExtKeyUsageValue(const std::vector<ExtKeyUsage>& usages) {
  std::vector<uint8_t> oids;
  // The usages keep the template's order, and duplicates are not removed.
  for (ExtKeyUsage usage : usages) AppendOid(oids, ExtKeyUsageOid(usage));
  std::vector<uint8_t> value;
  AppendDer(value, 0x30, oids);
  return value;
}

// GeneralNames in the order DNS names, e-mail addresses, IP addresses, URIs.
base::Result<std::vector<uint8_t>> SubjectAltNameValue(const CertificateTemplate& tmpl) {
  std::vector<uint8_t> names;
  const std::pair<uint8_t, const std::vector<std::string>*> texts[] = {
      {0x82, &tmpl.dns_names},        // [2] dNSName
      {0x81, &tmpl.email_addresses},  // [1] rfc822Name
  };
  for (const auto& [tag, values] : texts) {
    for (const std::string& value : *values) {
      // DNS names and e-mail addresses are IA5String types, which hold only 7-bit characters. One
      // bad value fails the whole extension, so no name is silently dropped from the certificate.
      if (!IsIA5String(value)) {
        return base::Fail("x509: %q cannot be encoded as an IA5String", value);
      }
      AppendDer(names, tag, Bytes(value));
    }
  }
  for (const IPAddress& ip : tmpl.ip_addresses) {
    // [7] iPAddress; IPv4 addresses in their 4-byte form.
    const bool v4 = IsIPv4(ip);
    AppendDer(names, 0x87, std::span<const uint8_t>(ip).subspan(v4 ? 12 : 0));
  }
  for (const std::string& uri : tmpl.uris) {
    if (!IsIA5String(uri)) return base::Fail("x509: %q cannot be encoded as an IA5String", uri);
    AppendDer(names, 0x86, Bytes(uri));  // [6] uniformResourceIdentifier
  }
  std::vector<uint8_t> value;
  AppendDer(value, 0x30, names);
  return value;
}

// One DistributionPoint per URL, each with only its full name:
// SEQUENCE { distributionPoint [0] { fullName [0] { uniformResourceIdentifier [6] } } }.
base::Result<std::vector<uint8_t>> CRLDistributionPointsValue(
    const std::vector<std::string>& urls) {
  std::vector<uint8_t> points;
  for (const std::string& url : urls) {
    if (!IsIA5String(url)) return base::Fail("x509: %q cannot be encoded as an IA5String", url);
    // Each wrapper adds its own header around the previous one. A 20-byte URL becomes 22 bytes as
    // a URI, 24 as the full name and 26 as the distribution point name, so its entry starts 30 1a
    // a0 18 a0 16 86 14.
    std::vector<uint8_t> uri;
    AppendDer(uri, 0x86, Bytes(url));
    std::vector<uint8_t> full_name;
    AppendDer(full_name, 0xa0, uri);
    std::vector<uint8_t> name;
    AppendDer(name, 0xa0, full_name);
    AppendDer(points, 0x30, name);
  }
  std::vector<uint8_t> value;
  AppendDer(value, 0x30, points);
  return value;
}

// Appends the extensions one after another without an outer SEQUENCE. An empty result means that
// the template asks for none, and the caller then leaves out the whole field.
base::Result<std::vector<uint8_t>> Extensions(const CertificateTemplate& tmpl,
                                              const EncodedPublicKey& key,
                                              const std::vector<uint8_t>& issuer_key_id,
                                              bool self_issued) {
  std::vector<uint8_t> out;
  if (tmpl.key_usage != 0) {
    AppendExtension(out, kKeyUsageOid, true, KeyUsageValue(tmpl.key_usage));
  }
  if (!tmpl.ext_key_usage.empty()) {
    AppendExtension(out, kExtKeyUsageOid, false, ExtKeyUsageValue(tmpl.ext_key_usage));
  }
  if (tmpl.basic_constraints_valid) {
    // SEQUENCE { cA BOOLEAN DEFAULT FALSE }; no path length.
    static constexpr uint8_t kCA[] = {0x30, 0x03, 0x01, 0x01, 0xff};
    // DER forbids writing a value equal to its default, so a certificate that is not a CA gets an
    // empty SEQUENCE instead of an explicit FALSE.
    static constexpr uint8_t kNotCA[] = {0x30, 0x00};
    AppendExtension(out, kBasicConstraintsOid, true,
                    tmpl.is_ca ? std::span<const uint8_t>(kCA) : std::span<const uint8_t>(kNotCA));
  }
  if (tmpl.is_ca) {
    // The SHA-1 of the subjectPublicKey bits, as CAs identify their keys.
    auto digest = keys::Digest(keys::Hash::kSHA1, key.Bits());
    if (!digest) return std::unexpected(digest.error());
    std::vector<uint8_t> value;
    // The extension's value is itself an OCTET STRING, so the digest gets this header in addition
    // to whatever wrapping the extension has.
    AppendDer(value, 0x04, *digest);
    AppendExtension(out, kSubjectKeyIdOid, false, value);
  }
  if (!issuer_key_id.empty() && !self_issued) {
    AppendExtension(out, kAuthorityKeyIdOid, false, AuthorityKeyIdValue(issuer_key_id));
  }
  if (!tmpl.dns_names.empty() || !tmpl.email_addresses.empty() || !tmpl.ip_addresses.empty() ||
      !tmpl.uris.empty()) {
    auto value = SubjectAltNameValue(tmpl);
    if (!value) return std::unexpected(value.error());
    // With an empty subject these names are the certificate's only identity, so a verifier must
    // not be free to ignore them.
    AppendExtension(out, kSubjectAltNameOid, tmpl.subject.Empty(), *value);
  }
  if (!tmpl.crl_distribution_points.empty()) {
    auto value = CRLDistributionPointsValue(tmpl.crl_distribution_points);
    if (!value) return std::unexpected(value.error());
    AppendExtension(out, kCRLDistributionPointsOid, false, *value);
  }
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeTBSCertificate(const CertificateTemplate& tmpl,
                                                        const Certificate& issuer,
                                                        const keys::PublicKey& public_key,
                                                        keys::X509SignatureAlgorithm algorithm) {
  auto key = EncodePublicKey(public_key);
  if (!key) return std::unexpected(key.error());
  auto subject = EncodeName(tmpl.subject);
  if (!subject) return std::unexpected(subject.error());
  // The issuer's own encoded bytes are reused instead of being encoded again, because path
  // building commonly compares a certificate's issuer with the CA's subject.
  const std::vector<uint8_t> issuer_name = issuer.RawSubject();
  // Self-issue is judged on encoded bytes, so the same text in two different string types counts
  // as two different names.
  auto extensions = Extensions(tmpl, *key, issuer.SubjectKeyId(), *subject == issuer_name);
  if (!extensions) return std::unexpected(extensions.error());

  static constexpr uint8_t kVersion3[] = {0xa0, 0x03, 0x02, 0x01, 0x02};  // [0] INTEGER 2
  std::vector<uint8_t> content(std::begin(kVersion3), std::end(kVersion3));
  // The 64 bytes are an allowance for the small fields; the vector still grows if they need more.
  content.reserve(64 + issuer_name.size() + subject->size() + key->der.size() + extensions->size());
  AppendUnsignedInteger(content, tmpl.serial_number.Bytes());
  // X.509 requires this identifier to equal the one outside the body, so `algorithm` must be the
  // value later passed to SignStructure.
  const std::span<const uint8_t> signature = SignatureAlgorithmDer(algorithm);
  content.insert(content.end(), signature.begin(), signature.end());
  content.insert(content.end(), issuer_name.begin(), issuer_name.end());
  std::vector<uint8_t> validity;
  AppendTime(validity, tmpl.not_before);
  AppendTime(validity, tmpl.not_after);
  AppendDer(content, 0x30, validity);
  content.insert(content.end(), subject->begin(), subject->end());
  content.insert(content.end(), key->der.begin(), key->der.end());
  // X.509 does not allow an empty extension list, so the field is omitted when there is nothing to
  // put in it.
  if (!extensions->empty()) {
    std::vector<uint8_t> sequence;
    AppendDer(sequence, 0x30, *extensions);
    AppendDer(content, 0xa3, sequence);  // [3] EXPLICIT Extensions
  }
  std::vector<uint8_t> tbs;
  AppendDer(tbs, 0x30, content);
  return tbs;
}

}  // namespace morwick::pki
