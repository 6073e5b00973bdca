// Subject names of requests (pki::ReadName), held against OpenSSL's decoder of X.509
// names: a name ReadName accepts is one OpenSSL decodes, with the same six attributes
// read from OpenSSL's entries; a name OpenSSL decodes and would write with the same
// bytes (the distinguished encoding) ReadName accepts unless one of the six
// attributes has a malformed text.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "pki/name_reader.h"
#include "pki/text.h"

namespace {

using morwick::pki::Name;

// The text of one of the six attributes from an OpenSSL value; nullopt in `*out` for
// types that are skipped; false when malformed.
bool OpenSSLText(const ASN1_STRING* value, std::optional<std::string>* out) {
  const std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<size_t>(ASN1_STRING_length(value)));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_PRINTABLESTRING:
      for (char c : raw) {
        if (c != '*' && c != '&' && !morwick::pki::IsPrintableString(std::string_view(&c, 1))) {
          return false;
        }
      }
      break;
    case V_ASN1_IA5STRING:
      if (!morwick::pki::IsIA5String(raw)) return false;
      break;
    case V_ASN1_UTF8STRING:
      if (!morwick::base::IsValidUtf8(raw)) return false;
      break;
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
      break;
    default:
      *out = std::nullopt;
      return true;
  }
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return false;
  *out = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return true;
}

// The six attributes of an OpenSSL name; nullopt when one has a malformed text.
std::optional<Name> OpenSSLAttributes(const X509_NAME* name) {
  Name subject;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::vector<std::string>* list = nullptr;
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
      case NID_commonName:
        break;
      case NID_countryName:
        list = &subject.country;
        break;
      case NID_stateOrProvinceName:
        list = &subject.province;
        break;
      case NID_localityName:
        list = &subject.locality;
        break;
      case NID_organizationName:
        list = &subject.organization;
        break;
      case NID_organizationalUnitName:
        list = &subject.organizational_unit;
        break;
      default:
        continue;
    }
    std::optional<std::string> text;
    if (!OpenSSLText(X509_NAME_ENTRY_get_data(entry), &text)) return std::nullopt;
    if (!text) continue;
    if (list == nullptr) {
      subject.common_name = std::move(*text);
    } else {
      list->push_back(std::move(*text));
    }
  }
  return subject;
}

bool Same(const Name& a, const Name& b) {
  return a.common_name == b.common_name && a.country == b.country && a.province == b.province &&
         a.locality == b.locality && a.organization == b.organization &&
         a.organizational_unit == b.organizational_unit;
}

// Whether OpenSSL writes the entries of `name` back as exactly `der`.
bool WrittenAs(const X509_NAME* name, std::span<const uint8_t> der) {
  morwick::base::X509NamePtr fresh(X509_NAME_new());
  int previous_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (X509_NAME_add_entry(fresh.get(), entry, -1, set == previous_set ? -1 : 0) != 1) {
      return false;
    }
    previous_set = set;
  }
  unsigned char* out = nullptr;
  const int len = i2d_X509_NAME(fresh.get(), &out);
  if (len <= 0) return false;
  morwick::base::OpenSSLBytesPtr owned(out);
  return std::span<const uint8_t>(out, static_cast<size_t>(len)).size() == der.size() &&
         std::equal(der.begin(), der.end(), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> der(data, size);
  const auto name = morwick::pki::ReadName(der);

  const unsigned char* p = data;
  morwick::base::X509NamePtr openssl(d2i_X509_NAME(nullptr, &p, static_cast<long>(size)));
  const bool whole = openssl && p == data + size;
  morwick::base::ClearOpenSSLErrors();

  if (name) {
    MORWICK_FUZZ_CHECK(whole);
    const std::optional<Name> expected = OpenSSLAttributes(openssl.get());
    MORWICK_FUZZ_CHECK(expected.has_value() && Same(*name, *expected));
  } else if (whole && WrittenAs(openssl.get(), der)) {
    MORWICK_FUZZ_CHECK(!OpenSSLAttributes(openssl.get()).has_value());
  }
  morwick::base::ClearOpenSSLErrors();
  return 0;
}
