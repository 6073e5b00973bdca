// Text forms of certificate fields, as written into issuance audit records.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace morwick::issuer {

// RFC 2253 form of a distinguished name: most specific attribute first,
// attributes separated by ",", multi-valued RDN members by "+", the usual short
// names (CN, O, OU, L, ST, C, STREET, POSTALCODE, SERIALNUMBER, ...) and RFC 2253
// escaping of the values; attributes without a short name are written as their
// dotted OID, "=#" and the hexadecimal DER of the value. UTF-8 is kept as is.
std::string DistinguishedName(const X509_NAME* name);
// The first common name of `name`, or "".
std::string CommonName(const X509_NAME* name);

// RFC 3339 in UTC with whole seconds, such as 2030-01-02T03:04:05Z.
std::string Rfc3339(const ASN1_TIME* time);

// Alternative names of the certificate by kind, in certificate order. IP
// addresses in their standard text form (IPv4-mapped IPv6 addresses as IPv4).
struct CertAltNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> email_addresses;
  std::vector<std::string> uris;
};
CertAltNames AltNamesOf(const X509* cert);

// The text form of an IP address of 4 or 16 bytes; other lengths are written as
// "?" followed by their hexadecimal bytes.
std::string IPText(const unsigned char* bytes, size_t length);

// "SHA256-RSA", "ECDSA-SHA256", "Ed25519", ...; an algorithm without a name is
// written as "0".
std::string SignatureAlgorithmName(const X509* cert);
// "RSA_<bits>", "ECDSA_<curve bits>", "Ed25519" or "UNKNOWN".
std::string KeyTypeName(const X509* cert);
// Lower-case hexadecimal without leading zeros ("0" for zero, "-" for negatives).
std::string SerialNumberText(const X509* cert);
// "sha256:" and the lower-case hexadecimal SHA-256 digest of the DER bytes.
std::string Fingerprint(const X509* cert);

}  // namespace morwick::issuer
