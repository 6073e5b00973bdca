/*
 * Writes a version 2 CRL directly as DER and has a keys::Signer sign it. SignCRL first checks the
 * issuer and the signer, then appends the fields in the order the standard fixes, from the version
 * to the extensions. Nested elements are built from the inside out, because a DER header needs the
 * length of its finished content. The algorithm written into the content is also the one passed to
 * SignStructure, since the two identifiers in a CRL must agree.
 */
#include "pki/crl.h"

#include "base/format.h"
#include "pki/der.h"
#include "pki/extension.h"
#include "pki/signature.h"

namespace morwick::pki {
namespace {

// The extension identifiers: 2.5.29.20 and 2.5.29.21.
constexpr uint8_t kCRLNumberOid[] = {0x06, 0x03, 0x55, 0x1d, 0x14};
constexpr uint8_t kReasonCodeOid[] = {0x06, 0x03, 0x55, 0x1d, 0x15};

// revokedCertificates: SEQUENCE OF SEQUENCE { userCertificate, revocationDate,
// crlEntryExtensions OPTIONAL }.
std::vector<uint8_t> RevokedCertificates(const std::vector<RevokedCertificate>& revoked) {
  std::vector<uint8_t> entries;
  for (const RevokedCertificate& r : revoked) {
    std::vector<uint8_t> entry;
    AppendUnsignedInteger(entry, r.serial.Bytes());
    AppendTime(entry, r.revoked);
    if (r.reason != CRLReason::kUnspecified) {
      // The codes go up to 10 and fit one content byte; kSuperseded becomes 0a 01 04.
      const uint8_t code[] = {static_cast<uint8_t>(r.reason)};
      std::vector<uint8_t> reason;
      AppendDer(reason, 0x0a, code);  // ENUMERATED
      std::vector<uint8_t> extension;
      AppendExtension(extension, kReasonCodeOid, false, reason);
      // Entry extensions are a plain SEQUENCE, without the [0] wrapper that the extensions of the
      // whole list need.
      AppendDer(entry, 0x30, extension);
    }
    AppendDer(entries, 0x30, entry);
  }
  std::vector<uint8_t> out;
  AppendDer(out, 0x30, entries);
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> SignCRL(const CRLTemplate& tmpl, const Certificate& issuer,
                                           const keys::Signer& signer) {
  if (!issuer || issuer.x509() == nullptr) {
    return base::Fail("error creating CRL: missing issuer certificate");
  }
  // An issuer without a key usage extension is not restricted.
  if (issuer.HasKeyUsage() && (issuer.KeyUsage() & kKeyUsageCRLSign) == 0) {
    return base::Fail("error creating CRL: the issuer's key usage does not allow CRL signing");
  }
  auto algorithm = SignatureAlgorithmForKey(issuer.PublicKey());
  if (!algorithm) return std::unexpected(algorithm.error());
  // A signature by another key would not verify under the issuer's certificate.
  if (!issuer.HasPublicKey(signer.Public())) {
    return base::Fail("error creating CRL: the signer does not hold the issuer's key");
  }

  // Versions count from zero, so 1 stands for version 2, which the extensions require.
  static constexpr uint8_t kVersion2[] = {0x02, 0x01, 0x01};  // INTEGER 1
  std::vector<uint8_t> content(std::begin(kVersion2), std::end(kVersion2));
  const std::span<const uint8_t> signature = SignatureAlgorithmDer(*algorithm);
  content.insert(content.end(), signature.begin(), signature.end());
  // The subject is copied byte for byte, so the CRL's issuer name matches the certificate exactly.
  const std::vector<uint8_t> issuer_name = issuer.RawSubject();
  content.insert(content.end(), issuer_name.begin(), issuer_name.end());
  AppendTime(content, tmpl.this_update);
  AppendTime(content, tmpl.next_update);
  // With nothing revoked the field must be absent; an empty SEQUENCE is not allowed.
  if (!tmpl.revoked.empty()) {
    const std::vector<uint8_t> revoked = RevokedCertificates(tmpl.revoked);
    content.insert(content.end(), revoked.begin(), revoked.end());
  }
  std::vector<uint8_t> extensions;
  if (const std::vector<uint8_t> key_id = issuer.SubjectKeyId(); !key_id.empty()) {
    AppendExtension(extensions, kAuthorityKeyIdOid, false, AuthorityKeyIdValue(key_id));
  }
  std::vector<uint8_t> number_bytes;
  // Splits the number into eight bytes, highest first. AppendUnsignedInteger then drops the
  // leading zeros, so 300 is written as 02 02 01 2c.
  for (int shift = 56; shift >= 0; shift -= 8) {
    number_bytes.push_back(static_cast<uint8_t>(tmpl.number >> shift));
  }
  std::vector<uint8_t> number;
  AppendUnsignedInteger(number, number_bytes);
  AppendExtension(extensions, kCRLNumberOid, false, number);
  std::vector<uint8_t> sequence;
  AppendDer(sequence, 0x30, extensions);
  AppendDer(content, 0xa0, sequence);  // [0] EXPLICIT Extensions

  std::vector<uint8_t> tbs;
  AppendDer(tbs, 0x30, content);
  auto der = SignStructure(tbs, *algorithm, signer);
  if (!der) return base::Fail("error creating CRL: %s", der.error());
  return der;
}

}  // namespace morwick::pki
