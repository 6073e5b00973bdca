/*
 * Renders parts of an X.509 certificate as text, using OpenSSL to read them. Names are built up in
 * layers: DistinguishedName walks the entries, EntryText renders each one, and the helpers supply
 * short type names, escaping or a hexadecimal fallback. The other functions each read one property
 * and share no state. Values that cannot be read give a placeholder or an empty string instead of
 * an error, so callers need no failure path. Buffers that OpenSSL allocates are copied into
 * strings and freed here, while pointers from its get0 calls are borrowed and must not be freed.
 */
#include "issuer/cert_text.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>

#include "base/format.h"
#include "pki/ip_address.h"

namespace morwick::issuer {
namespace {

// An empty result is the signal for EntryText to write the type as a dotted number and the value
// in hexadecimal.
std::string_view ShortName(const ASN1_OBJECT* type) {
  switch (OBJ_obj2nid(type)) {
    case NID_commonName:
      return "CN";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "ST";
    case NID_countryName:
      return "C";
    case NID_streetAddress:
      return "STREET";
    case NID_postalCode:
      return "POSTALCODE";
    case NID_serialNumber:
      return "SERIALNUMBER";
    case NID_domainComponent:
      return "DC";
    case NID_userId:
      return "UID";
    default:
      return {};
  }
}

// `prefix` followed by the lower-case hexadecimal of the bytes.
std::string PrefixedHex(std::string_view prefix, const unsigned char* bytes, size_t length) {
  std::string out(prefix);
  out += base::HexEncode(std::span<const uint8_t>(bytes, length));
  return out;
}

std::string ObjectText(const ASN1_OBJECT* type) {
  std::array<char, 128> buf{};
  // With no_name set, the result is the dotted number even for types OpenSSL can name. The return
  // value is the full length, which may exceed the buffer, so the copy is capped at 127
  // characters; a text of 200 would be cut there.
  int n = OBJ_obj2txt(buf.data(), buf.size(), type, /*no_name=*/1);
  if (n <= 0) return "?";
  return std::string(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
}

// "#" and the hexadecimal DER encoding of a value, as RFC 2253 writes values
// of attribute types without a string form.
std::string DerHexValue(const ASN1_STRING* value) {
  std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> any(ASN1_TYPE_new(), ASN1_TYPE_free);
  // ASN1_TYPE_set1 copies the value, so freeing `any` leaves the certificate's own string alone.
  if (!any || !ASN1_TYPE_set1(any.get(), ASN1_STRING_type(value), value)) return "#";
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_ASN1_TYPE allocates the buffer itself, hence the OPENSSL_free below.
  // The encoding includes tag and length: the UTF8String "ab" becomes "#0c026162".
  int len = i2d_ASN1_TYPE(any.get(), &der);
  if (len < 0) return "#";
  std::string out = PrefixedHex("#", der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// RFC 2253 escaping: the special characters, a leading "#" or space and a
// trailing space get a backslash; control characters become "\" and two hex digits.
std::string Escape2253(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      case ' ':
        // A value that is a single space meets both conditions but still gets just one backslash.
        // Inner spaces stay as they are.
        if (i == 0 || i + 1 == value.size()) out += '\\';
        out += ' ';
        continue;
      case '#':
        if (i == 0) out += '\\';
        out += '#';
        continue;
      default:
        break;
    }
    // A line feed becomes "\0a". Since `c` is unsigned, bytes from 0x80 up do not count as control
    // characters, and UTF-8 sequences pass through unchanged.
    if (c < 0x20 || c == 0x7f) {
      out += base::Sprintf("\\%02x", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// There are two fallbacks to hexadecimal: a type without a short name loses both readable parts,
// while a known type whose value cannot be converted to UTF-8 keeps its short name.
std::string EntryText(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  std::string_view short_name = ShortName(type);
  if (short_name.empty()) return ObjectText(type) + "=" + DerHexValue(data);
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::string(short_name) + "=" + DerHexValue(data);
  std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return std::string(short_name) + "=" + Escape2253(value);
}

// Copies by the stored length and not up to a terminator, so an embedded zero byte does not cut
// the text short.
std::string IA5Text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::string DistinguishedName(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  // Entries are stored root-most first; RDNs are written in reverse, and the
  // members of one multi-valued RDN in their stored order.
  int end = count;
  // Each pass writes one RDN, the entries from `begin` up to but not including `end`. For the
  // stored entries C=US, then O=X and OU=Y in one set, then CN=host, the ranges are 3 to 4, 1 to 3
  // and 0 to 1, giving "CN=host,O=X+OU=Y,C=US".
  while (end > 0) {
    const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, end - 1));
    int begin = end - 1;
    while (begin > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, begin - 1)) == set) --begin;
    if (!out.empty()) out += ',';
    for (int i = begin; i < end; ++i) {
      if (i > begin) out += '+';
      out += EntryText(X509_NAME_get_entry(name, i));
    }
    end = begin;
  }
  return out;
}

// Takes the first common name in stored order when there are several. The value is not escaped,
// unlike in DistinguishedName, and is empty when there is none or it cannot be converted to UTF-8.
std::string CommonName(const X509_NAME* name) {
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string Rfc3339(const ASN1_TIME* time) {
  struct tm tm {};
  // The null test is needed because ASN1_TIME_to_tm would otherwise convert the current time. Its
  // result is in GMT, which is why the format can end in a literal Z.
  if (time == nullptr || !ASN1_TIME_to_tm(time, &tm)) return {};
  std::array<char, 32> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf.data(), n);
}

std::string IPText(const unsigned char* b, size_t length) {
  pki::IPAddress ip{};
  if (length == 16) {
    std::copy(b, b + 16, ip.begin());
  } else if (length == 4) {
    ip[10] = ip[11] = 0xff;
    std::copy(b, b + 4, ip.begin() + 12);
  } else {
    return PrefixedHex("?", b, length);
  }
  return pki::IPAddressString(ip);
}

CertAltNames AltNamesOf(const X509* cert) {
  CertAltNames out;
  // Null means the extension is absent or could not be decoded, and both give empty lists.
  // Otherwise the structure belongs to this function, which frees it after copying the texts.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    switch (gn->type) {
      case GEN_DNS:
        out.dns_names.push_back(IA5Text(gn->d.dNSName));
        break;
      case GEN_EMAIL:
        out.email_addresses.push_back(IA5Text(gn->d.rfc822Name));
        break;
      case GEN_URI:
        out.uris.push_back(IA5Text(gn->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD:
        out.ip_addresses.push_back(
            IPText(ASN1_STRING_get0_data(gn->d.iPAddress),
                   static_cast<size_t>(ASN1_STRING_length(gn->d.iPAddress))));
        break;
      // Other kinds of names, such as directory names, are left out of the result.
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string SignatureAlgorithmName(const X509* cert) {
  switch (X509_get_signature_nid(cert)) {
    case NID_md2WithRSAEncryption:
      return "MD2-RSA";
    case NID_md5WithRSAEncryption:
      return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
      return "SHA1-RSA";
    case NID_sha256WithRSAEncryption:
      return "SHA256-RSA";
    case NID_sha384WithRSAEncryption:
      return "SHA384-RSA";
    case NID_sha512WithRSAEncryption:
      return "SHA512-RSA";
    case NID_dsaWithSHA1:
      return "DSA-SHA1";
    case NID_dsa_with_SHA256:
      return "DSA-SHA256";
    case NID_ecdsa_with_SHA1:
      return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256:
      return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384:
      return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512:
      return "ECDSA-SHA512";
    case NID_ED25519:
      return "Ed25519";
    // RSA-PSS uses one identifier for all digests, so the digest has to be read from the
    // signature's parameters. PSS with a digest not listed here gives "0", like an unknown
    // algorithm.
    case NID_rsassaPss: {
      int md = NID_undef;
      if (X509_get_signature_info(const_cast<X509*>(cert), &md, nullptr, nullptr, nullptr)) {
        if (md == NID_sha256) return "SHA256-RSAPSS";
        if (md == NID_sha384) return "SHA384-RSAPSS";
        if (md == NID_sha512) return "SHA512-RSAPSS";
      }
      return "0";
    }
    default:
      return "0";
  }
}

// The size comes from the key itself: a 2048-bit RSA key gives "RSA_2048" and a P-256 key gives
// "ECDSA_256". The key pointer is borrowed from the certificate, and is null when the public key
// cannot be decoded.
std::string KeyTypeName(const X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "UNKNOWN";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA_" + std::to_string(EVP_PKEY_get_bits(key));
    case EVP_PKEY_EC:
      return "ECDSA_" + std::to_string(EVP_PKEY_get_bits(key));
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      return "UNKNOWN";
  }
}

// The serial 0x0a1b is read as "0A1B" and returned as "a1b". A minus sign is kept in front, and at
// least one digit always remains, so zero gives "0".
std::string SerialNumberText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "<nil>";
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "<nil>";
  OPENSSL_free(hex);
  BN_free(bn);
  // BN_bn2hex writes whole bytes; drop the leading zero nibble it may add.
  const size_t digits = out.starts_with('-') ? 1 : 0;
  while (out.size() > digits + 1 && out[digits] == '0') out.erase(digits, 1);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The digest covers the DER encoding of the whole certificate, signature included. SHA-256 gives
// 32 bytes, so the text is "sha256:" and 64 hexadecimal digits; it is empty if hashing fails.
std::string Fingerprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &len)) return {};
  return PrefixedHex("sha256:", md, len);
}

}  // namespace morwick::issuer
