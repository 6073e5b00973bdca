#include "pki/sign.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "base/format.h"
#include "base/openssl.h"
#include "keys/digest.h"
#include "pki/helpers.h"
#include "pki/name.h"
#include "pki/public_key_info.h"
#include "pki/signature.h"
#include "pki/text.h"

namespace morwick::pki {
namespace {

constexpr auto kMinimumLifetime = std::chrono::seconds(30);

base::Status SetTime(ASN1_TIME* field, base::TimePoint t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (ASN1_TIME_adj(field, static_cast<time_t>(seconds), 0, 0) == nullptr) {
    return base::Fail("x509: invalid validity time: %s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

base::Status AddExtension(X509* x509, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x509, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

base::Status AddKeyUsage(X509* x509, KeyUsage usage) {
  base::Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
  if (!bits) return base::Fail("%s", base::OpenSSLErrorText());
  for (int bit = 0; bit < kKeyUsageBitCount; ++bit) {
    if ((usage & (1u << bit)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) {
      return base::Fail("%s", base::OpenSSLErrorText());
    }
  }
  return AddExtension(x509, NID_key_usage, bits.get(), true);
}

base::Status AddExtKeyUsage(X509* x509, const std::vector<ExtKeyUsage>& usages) {
  base::ExtendedKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku) return base::Fail("%s", base::OpenSSLErrorText());
  for (ExtKeyUsage usage : usages) {
    const std::string oid(ExtKeyUsageOid(usage));
    base::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
    if (!object || sk_ASN1_OBJECT_push(eku.get(), object.get()) <= 0) {
      return base::Fail("%s", base::OpenSSLErrorText());
    }
    object.release();  // owned by the stack
  }
  return AddExtension(x509, NID_ext_key_usage, eku.get(), false);
}

base::Status AddBasicConstraints(X509* x509, bool is_ca) {
  base::BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return base::Fail("%s", base::OpenSSLErrorText());
  bc->ca = is_ca ? 0xff : 0;
  return AddExtension(x509, NID_basic_constraints, bc.get(), true);
}

// The SHA-1 of the subjectPublicKey BIT STRING, as CAs identify their keys.
base::Status AddSubjectKeyId(X509* x509) {
  const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(x509);
  if (key_bits == nullptr) return base::Fail("x509: missing public key");
  auto digest =
      keys::Digest(keys::Hash::kSHA1,
                   std::span<const uint8_t>(ASN1_STRING_get0_data(key_bits),
                                            static_cast<size_t>(ASN1_STRING_length(key_bits))));
  if (!digest) return std::unexpected(digest.error());
  base::Asn1OctetStringPtr id(ASN1_OCTET_STRING_new());
  if (!id ||
      ASN1_OCTET_STRING_set(id.get(), digest->data(), static_cast<int>(digest->size())) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return AddExtension(x509, NID_subject_key_identifier, id.get(), false);
}

base::Status AddAuthorityKeyId(X509* x509, const std::vector<uint8_t>& key_id) {
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (akid == nullptr) return base::Fail("%s", base::OpenSSLErrorText());
  akid->keyid = ASN1_OCTET_STRING_new();
  base::Status status;
  if (akid->keyid == nullptr ||
      ASN1_OCTET_STRING_set(akid->keyid, key_id.data(), static_cast<int>(key_id.size())) != 1) {
    status = base::Fail("%s", base::OpenSSLErrorText());
  } else {
    status = AddExtension(x509, NID_authority_key_identifier, akid, false);
  }
  AUTHORITY_KEYID_free(akid);
  return status;
}

base::Status PushName(GENERAL_NAMES* names, int type, const std::string& value) {
  if (!IsIA5String(value)) return base::Fail("x509: %q cannot be encoded as an IA5String", value);
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  GENERAL_NAME_set0_value(name, type, text);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

base::Status PushIP(GENERAL_NAMES* names, const IPAddress& ip) {
  // IPv4 addresses are written in their 4-byte form.
  const bool v4 = IsIPv4(ip);
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
  if (name == nullptr || bytes == nullptr ||
      ASN1_OCTET_STRING_set(bytes, ip.data() + (v4 ? 12 : 0), v4 ? 4 : 16) != 1) {
    GENERAL_NAME_free(name);
    ASN1_OCTET_STRING_free(bytes);
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  GENERAL_NAME_set0_value(name, GEN_IPADD, bytes);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

base::Status AddSubjectAltName(X509* x509, const CertificateTemplate& tmpl) {
  if (tmpl.dns_names.empty() && tmpl.email_addresses.empty() && tmpl.ip_addresses.empty() &&
      tmpl.uris.empty()) {
    return base::Ok();
  }
  base::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return base::Fail("%s", base::OpenSSLErrorText());
  for (const std::string& dns : tmpl.dns_names) {
    if (auto status = PushName(names.get(), GEN_DNS, dns); !status) return status;
  }
  for (const std::string& email : tmpl.email_addresses) {
    if (auto status = PushName(names.get(), GEN_EMAIL, email); !status) return status;
  }
  for (const IPAddress& ip : tmpl.ip_addresses) {
    if (auto status = PushIP(names.get(), ip); !status) return status;
  }
  for (const std::string& uri : tmpl.uris) {
    if (auto status = PushName(names.get(), GEN_URI, uri); !status) return status;
  }
  return AddExtension(x509, NID_subject_alt_name, names.get(), tmpl.subject.Empty());
}

// Builds the unsigned certificate of `tmpl` (its TBSCertificate carries `algorithm`).
base::Result<base::X509Ptr> BuildCertificate(const CertificateTemplate& tmpl,
                                             const Certificate& issuer,
                                             const keys::PublicKey& public_key,
                                             keys::X509SignatureAlgorithm algorithm) {
  if (!public_key) return base::Fail("x509: missing public key");
  base::X509Ptr x509(X509_new());
  if (!x509 || X509_set_version(x509.get(), X509_VERSION_3) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  const auto& serial = tmpl.serial_number.Bytes();
  base::BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x509.get())) == nullptr) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  if (X509_set_issuer_name(x509.get(), X509_get_subject_name(issuer.x509())) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  auto subject = BuildName(tmpl.subject);
  if (!subject) return std::unexpected(subject.error());
  if (X509_set_subject_name(x509.get(), subject->get()) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  if (auto status = SetTime(X509_getm_notBefore(x509.get()), tmpl.not_before); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = SetTime(X509_getm_notAfter(x509.get()), tmpl.not_after); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = SetCertificatePublicKey(x509.get(), public_key); !status) {
    return std::unexpected(status.error());
  }

  base::Status status;
  if (tmpl.key_usage != 0) status = AddKeyUsage(x509.get(), tmpl.key_usage);
  if (status && !tmpl.ext_key_usage.empty())
    status = AddExtKeyUsage(x509.get(), tmpl.ext_key_usage);
  if (status && tmpl.basic_constraints_valid) status = AddBasicConstraints(x509.get(), tmpl.is_ca);
  if (status && tmpl.is_ca) status = AddSubjectKeyId(x509.get());
  if (status) {
    const std::vector<uint8_t> issuer_key_id = issuer.SubjectKeyId();
    const bool self_issued =
        X509_NAME_cmp(X509_get_subject_name(x509.get()), X509_get_subject_name(issuer.x509())) == 0;
    if (!issuer_key_id.empty() && !self_issued)
      status = AddAuthorityKeyId(x509.get(), issuer_key_id);
  }
  if (status) status = AddSubjectAltName(x509.get(), tmpl);
  if (!status) return std::unexpected(status.error());

  // The TBSCertificate repeats the signature algorithm; OpenSSL offers no setter
  // for it outside its own signing path, so it is set in place.
  if (!SetAlgorithmIdentifier(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(x509.get())),
                              algorithm)) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return x509;
}

}  // namespace

base::Result<Certificate> SignCertificate(const CertificateTemplate& tmpl,
                                          const Certificate& issuer,
                                          const keys::PublicKey& public_key,
                                          const keys::Signer& signer) {
  if (!issuer || issuer.x509() == nullptr) {
    return base::Fail("error creating x509 certificate: x509: missing issuer certificate");
  }
  auto algorithm = SignatureAlgorithmForKey(issuer.PublicKey());
  if (!algorithm) return std::unexpected(algorithm.error());
  if (!signer.Public().Equal(issuer.PublicKey())) {
    return base::Fail(
        "error creating x509 certificate: x509: provided PrivateKey doesn't match parent's "
        "PublicKey");
  }
  auto x509 = BuildCertificate(tmpl, issuer, public_key, *algorithm);
  if (!x509) return base::Fail("error creating x509 certificate: %s", x509.error());

  unsigned char* tbs = nullptr;
  const int tbs_len = i2d_re_X509_tbs(x509->get(), &tbs);
  if (tbs_len <= 0) {
    return base::Fail("error creating x509 certificate: %s", base::OpenSSLErrorText());
  }
  base::OpenSSLBytesPtr owned_tbs(tbs);
  auto der = SignStructure(std::span<const uint8_t>(tbs, static_cast<size_t>(tbs_len)), *algorithm,
                           signer);
  if (!der) return base::Fail("error creating x509 certificate: %s", der.error());
  // A version 3 certificate verifies against itself when it may issue (CA, and
  // certificate signing allowed if key usage is given) and carries the key that
  // signed it.
  const bool self_signed = tmpl.basic_constraints_valid && tmpl.is_ca &&
                           (tmpl.key_usage == 0 || (tmpl.key_usage & kKeyUsageCertSign) != 0) &&
                           public_key.Equal(issuer.PublicKey());
  auto cert =
      Certificate::FromSigned(std::move(*der), tmpl.not_before, tmpl.not_after, self_signed);
  if (!cert) return base::Fail("error decoding DER certificate bytes: %s", cert.error());
  return cert;
}

base::Result<std::vector<Certificate>> SignCSRTemplate(const std::vector<Certificate>& ca_chain,
                                                       const keys::Signer& ca_key,
                                                       CertificateTemplate& tmpl) {
  if (ca_chain.empty()) return base::Fail("no CA certificates given to sign CSR template");
  tmpl.is_ca = false;
  if (auto [earliest, found] = EarliestExpiration(ca_chain); found && tmpl.not_after >= earliest) {
    tmpl.not_after = earliest;
  }
  if (tmpl.not_after - tmpl.not_before < kMinimumLifetime) {
    return base::Fail("certificate lifetime is less than 30 seconds (%s until %s)",
                      FormatTime(tmpl.not_before), FormatTime(tmpl.not_after));
  }
  auto cert = SignCertificate(tmpl, ca_chain.front(), tmpl.public_key, ca_key);
  if (!cert) return std::unexpected(cert.error());
  std::vector<Certificate> chain;
  chain.reserve(ca_chain.size() + 1);
  chain.push_back(std::move(*cert));
  chain.insert(chain.end(), ca_chain.begin(), ca_chain.end());
  return chain;
}

}  // namespace morwick::pki
