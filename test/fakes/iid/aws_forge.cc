/*
 * Makes self-signed signing identities and uses them to wrap content in PKCS#7 messages. A signer
 * comes from New, which generates an RSA key and a certificate, or from FromPEM, which reloads a
 * pair written out earlier; both fill the same two shared pointers, so copies of a signer share
 * one key. Sign works in stages that must keep their order: an empty message, then the signer,
 * then the attributes, and last the digest and signature over the content.
 */
#include "fakes/iid/aws_forge.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace morwick::fakes::iid {
namespace {

using Pkcs7Ptr = base::OpenSSLPtr<PKCS7, PKCS7_free>;

// Copies the bytes out, because BIO_get_mem_data only points into the BIO's own buffer, which goes
// away with the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Success is a positive value, not just 1, since X509_sign returns the signature's length. `what`
// names the failed step in the message.
base::Status Check(int ok, std::string_view what) {
  if (ok > 0) return base::Ok();
  return base::Fail("%s: %s", what, base::OpenSSLErrorText());
}

}  // namespace

base::Result<AwsSigner> AwsSigner::New(const AwsSignerOptions& options) {
  base::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return base::Fail("generating the key: %s", base::OpenSSLErrorText());
  base::X509Ptr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), options.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  // Issuer equals subject, and the certificate's own key signs it below, which makes it
  // self-signed. The fields must be complete before X509_sign, because the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (auto ok = Check(X509_sign(cert.get(), key.get(), EVP_sha256()), "signing the certificate");
      !ok) {
    return base::Fail(ok.error());
  }
  AwsSigner signer;
  signer.key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  signer.certificate_ = std::shared_ptr<X509>(cert.release(), X509_free);
  return signer;
}

base::Result<AwsSigner> AwsSigner::FromPEM(std::string_view certificate_pem,
                                           std::string_view key_pem) {
  // The BIOs read the caller's memory in place, so both texts must stay alive until parsing is
  // done.
  base::BioPtr cert_bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  base::BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::shared_ptr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                             X509_free);
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  if (!cert || !key) {
    base::ClearOpenSSLErrors();
    return base::Fail("expected a PEM certificate and a PEM private key");
  }
  // Two texts that parse may still belong to different signers; such a pair would make signatures
  // that the certificate cannot verify.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    base::ClearOpenSSLErrors();
    return base::Fail("the private key does not belong to the certificate");
  }
  AwsSigner signer;
  signer.key_ = std::move(key);
  signer.certificate_ = std::move(cert);
  return signer;
}

std::string AwsSigner::CertificatePEM() const {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate_.get());
  return BioText(bio.get());
}

std::string AwsSigner::KeyPEM() const {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string AwsSigner::CertificatesJSON(std::string_view region) const {
  return nlohmann::json{{std::string(region), CertificatePEM()}}.dump();
}

base::Result<std::string> AwsSigner::Sign(std::string_view content,
                                          const AwsSignOptions& options) const {
  // PKCS7_BINARY keeps the content byte for byte instead of converting line ends, and
  // PKCS7_PARTIAL lets PKCS7_sign return an unfinished message without a signer, so that the
  // signer and its attributes can be added before anything is signed.
  int flags = PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
  if (!options.signed_attributes) flags |= PKCS7_NOATTR;
  if (!options.include_certificate) flags |= PKCS7_NOCERTS;
  if (options.streamed_ber) flags |= PKCS7_STREAM;
  Pkcs7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!p7) return base::Fail("PKCS7_sign: %s", base::OpenSSLErrorText());
  PKCS7_SIGNER_INFO* info =
      PKCS7_sign_add_signer(p7.get(), certificate_.get(), key_.get(), EVP_sha256(), flags);
  if (info == nullptr) return base::Fail("PKCS7_sign_add_signer: %s", base::OpenSSLErrorText());
  // The attribute has to be in place before the message is finalised, because the signature then
  // covers the attributes. Without attributes a signing time has nowhere to go and is ignored.
  if (options.signed_attributes && options.signing_time) {
    ASN1_TIME* at = ASN1_UTCTIME_set(nullptr, *options.signing_time);
    // UTCTime holds the years 1950 to 2049; a time outside them, say in 2060, needs
    // GeneralizedTime. The attribute's type must match the one chosen.
    if (at == nullptr) at = ASN1_GENERALIZEDTIME_set(nullptr, *options.signing_time);
    const int type = at->type;
    // On success the message owns `at`, so it is freed here on failure alone.
    if (PKCS7_add_signed_attribute(info, NID_pkcs9_signingTime, type, at) != 1) {
      ASN1_TIME_free(at);
      return base::Fail("adding the signing time: %s", base::OpenSSLErrorText());
    }
  }
  base::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  base::BioPtr out(BIO_new(BIO_s_mem()));
  // The streaming writer reads the content and finalises the message while it writes, so this
  // branch has no PKCS7_final. The other branch must finalise first, as that computes the digest
  // and the signature.
  if (options.streamed_ber) {
    if (auto ok = Check(PEM_write_bio_PKCS7_stream(out.get(), p7.get(), in.get(), flags),
                        "writing the streamed signature");
        !ok) {
      return base::Fail(ok.error());
    }
  } else {
    if (auto ok = Check(PKCS7_final(p7.get(), in.get(), flags), "PKCS7_final"); !ok) {
      return base::Fail(ok.error());
    }
    if (auto ok = Check(PEM_write_bio_PKCS7(out.get(), p7.get()), "writing the signature"); !ok) {
      return base::Fail(ok.error());
    }
  }
  return BioText(out.get());
}

std::string AwsIdentityDocument(std::string_view account_id, std::string_view region,
                                std::string_view instance_id) {
  nlohmann::json document = {{"accountId", account_id},
                             {"architecture", "x86_64"},
                             {"availabilityZone", std::string(region) + "a"},
                             {"imageId", "ami-0123456789abcdef0"},
                             {"instanceId", instance_id},
                             {"instanceType", "t3.micro"},
                             {"pendingTime", "2026-12-01T10:00:00Z"},
                             {"privateIp", "10.0.0.12"},
                             {"region", region},
                             {"version", "2017-09-30"}};
  // A signature covers these exact bytes, indentation included, so pass the text on as it is
  // rather than parsing and dumping it again.
  return document.dump(2);
}

}  // namespace morwick::fakes::iid
