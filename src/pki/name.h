// Distinguished names of certificates and requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/openssl.h"

namespace morwick::pki {

// Subject attributes, written in the order C, ST, L, O, OU, CN, one RDN per value.
struct Name {
  std::string common_name;
  std::vector<std::string> country;
  std::vector<std::string> province;  // state or province
  std::vector<std::string> locality;
  std::vector<std::string> organization;
  std::vector<std::string> organizational_unit;

  bool Empty() const {
    return common_name.empty() && country.empty() && province.empty() && locality.empty() &&
           organization.empty() && organizational_unit.empty();
  }
};

// The DER of the X.509 name of `subject`. Values are PrintableString when they fit
// its alphabet, UTF8String otherwise (and must then be valid UTF-8: error
// "x509: %q is not valid UTF-8").
base::Result<std::vector<uint8_t>> EncodeName(const Name& subject);
// The same name as an OpenSSL object.
base::Result<base::X509NamePtr> BuildName(const Name& subject);

}  // namespace morwick::pki
