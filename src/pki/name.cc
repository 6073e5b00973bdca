/*
 * Encodes a subject as an X.509 distinguished name. Each value passes through one helper, which
 * picks its string type and appends a complete RDN to a growing buffer; the buffer is then wrapped
 * in the outer SEQUENCE. The OpenSSL object is made by decoding those same bytes, so the string
 * types are chosen in one place.
 */
#include "pki/name.h"

#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "pki/der.h"
#include "pki/text.h"

namespace morwick::pki {
namespace {

// Appends the RDN SET { SEQUENCE { type, value } } of one attribute.
base::Status AppendAttribute(std::vector<uint8_t>& out, std::span<const uint8_t> type,
                             const std::string& value) {
  const bool printable = IsPrintableString(value);
  if (!printable && !base::IsValidUtf8(value)) {
    return base::Fail("x509: %q is not valid UTF-8", value);
  }
  // `type` is already a complete OID element, so it is copied as it stands. For the country "US"
  // the RDN is 31 0b 30 09 06 03 55 04 06 13 02 55 53.
  std::vector<uint8_t> attribute(type.begin(), type.end());
  AppendDer(attribute, printable ? 0x13 : 0x0c,  // PrintableString : UTF8String
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  std::vector<uint8_t> sequence;
  AppendDer(sequence, 0x30, attribute);
  AppendDer(out, 0x31, sequence);
  return base::Ok();
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeName(const Name& subject) {
  // The attribute types: 2.5.4.6 (C), .8 (ST), .7 (L), .10 (O), .11 (OU), .3 (CN).
  static constexpr uint8_t kCountry[] = {0x06, 0x03, 0x55, 0x04, 0x06};
  static constexpr uint8_t kProvince[] = {0x06, 0x03, 0x55, 0x04, 0x08};
  static constexpr uint8_t kLocality[] = {0x06, 0x03, 0x55, 0x04, 0x07};
  static constexpr uint8_t kOrganization[] = {0x06, 0x03, 0x55, 0x04, 0x0a};
  static constexpr uint8_t kOrganizationalUnit[] = {0x06, 0x03, 0x55, 0x04, 0x0b};
  static constexpr uint8_t kCommonName[] = {0x06, 0x03, 0x55, 0x04, 0x03};
  // The order of this array is the order of the RDNs in the output; changing it yields a different
  // name.
  const std::pair<std::span<const uint8_t>, const std::vector<std::string>*> lists[] = {
      {kCountry, &subject.country},
      {kProvince, &subject.province},
      {kLocality, &subject.locality},
      {kOrganization, &subject.organization},
      {kOrganizationalUnit, &subject.organizational_unit},
  };
  std::vector<uint8_t> rdns;
  for (const auto& [type, values] : lists) {
    for (const std::string& value : *values) {
      if (auto status = AppendAttribute(rdns, type, value); !status) {
        return std::unexpected(status.error());
      }
    }
  }
  // An empty common name means none, whereas an empty string in one of the lists still gets an
  // RDN.
  if (!subject.common_name.empty()) {
    if (auto status = AppendAttribute(rdns, kCommonName, subject.common_name); !status) {
      return std::unexpected(status.error());
    }
  }
  std::vector<uint8_t> der;
  // A subject with no values gives 30 00, a name without RDNs.
  AppendDer(der, 0x30, rdns);
  return der;
}

base::Result<base::X509NamePtr> BuildName(const Name& subject) {
  auto der = EncodeName(subject);
  if (!der) return std::unexpected(der.error());
  // d2i_X509_NAME moves the pointer it is given, hence the separate variable.
  const unsigned char* p = der->data();
  base::X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der->size())));
  if (!name) return base::Fail("%s", base::OpenSSLErrorText());
  return name;
}

}  // namespace morwick::pki
