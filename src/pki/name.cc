#include "pki/name.h"

#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "pki/text.h"

namespace morwick::pki {
namespace {

base::Status AddName(X509_NAME* name, int nid, const std::string& value) {
  const int type = IsPrintableString(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  if (type == V_ASN1_UTF8STRING && !base::IsValidUtf8(value)) {
    return base::Fail("x509: %q is not valid UTF-8", value);
  }
  if (X509_NAME_add_entry_by_NID(name, nid, type,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

}  // namespace

base::Result<base::X509NamePtr> BuildName(const Name& subject) {
  base::X509NamePtr name(X509_NAME_new());
  if (!name) return base::Fail("%s", base::OpenSSLErrorText());
  const std::pair<int, const std::vector<std::string>*> lists[] = {
      {NID_countryName, &subject.country},
      {NID_stateOrProvinceName, &subject.province},
      {NID_localityName, &subject.locality},
      {NID_organizationName, &subject.organization},
      {NID_organizationalUnitName, &subject.organizational_unit},
  };
  for (const auto& [nid, values] : lists) {
    for (const std::string& value : *values) {
      if (auto status = AddName(name.get(), nid, value); !status)
        return std::unexpected(status.error());
    }
  }
  if (!subject.common_name.empty()) {
    if (auto status = AddName(name.get(), NID_commonName, subject.common_name); !status) {
      return std::unexpected(status.error());
    }
  }
  return name;
}

}  // namespace morwick::pki
