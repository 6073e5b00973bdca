/*
 * Turns private keys and certificates into PEM text. EncodePrivateKey picks a format by key type,
 * and the format functions share EncodeKey, which has OpenSSL write the DER and then wraps it
 * under the given label. Certificates skip OpenSSL's encoder: their stored DER goes straight to
 * EncodePem, and the chain functions differ only in which certificates EncodeSelected keeps.
 * Private keys come out unencrypted, so callers must protect the returned text.
 */
#include "pki/encode.h"

#include <openssl/crypto.h>

#include "base/format.h"
#include "base/openssl.h"
#include "pki/chain.h"
#include "pki/pem.h"

namespace morwick::pki {
namespace {

// The DER of `key` in `structure`, wrapped as one PEM block of `type`.
base::Result<std::string> EncodeKey(const keys::InMemoryKey& key, const char* structure,
                                    std::string_view type) {
  base::OsslEncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.pkey(), EVP_PKEY_KEYPAIR, "DER", structure, nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  // A context can be created even when no encoder fits the key and structure, so the count is
  // checked as well.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  std::string pem = EncodePem(type, std::span<const uint8_t>(der, len));
  // The buffer holds the private key, so it is wiped as it is freed, after EncodePem has read it.
  OPENSSL_clear_free(der, len);
  return pem;
}

enum class Select { kAll, kNotSelfSigned, kSelfSigned };

std::string EncodeSelected(const std::vector<Certificate>& certificates, Select select) {
  std::string out;
  for (const Certificate& cert : certificates) {
    if (!cert) continue;
    // For kNotSelfSigned the right side is false, so self-signed certificates are skipped; for
    // kSelfSigned it is true and the others are skipped.
    if (select != Select::kAll && IsSelfSigned(cert) != (select == Select::kSelfSigned)) continue;
    out += EncodePem("CERTIFICATE", cert.Raw());
  }
  return out;
}

}  // namespace

base::Result<std::string> EncodePrivateKey(const keys::Signer& key) {
  // Only a key held in memory can be written out; any other signer ends in an error that names its
  // concrete type.
  const auto* in_memory = dynamic_cast<const keys::InMemoryKey*>(&key);
  if (in_memory == nullptr) {
    return base::Fail("error encoding private key: unknown key type: %s",
                      base::format_internal::Demangle(typeid(key).name()));
  }
  // This error stays in place for kUnknown, which assigns nothing in the switch.
  base::Result<std::string> pem = base::Fail("unknown key type");
  switch (in_memory->KeyType()) {
    case keys::KeyType::kRSA:
      pem = EncodePKCS1PrivateKey(*in_memory);
      break;
    case keys::KeyType::kECDSA:
      pem = EncodeECPrivateKey(*in_memory);
      break;
    // Ed25519 has no traditional format of its own, so it uses PKCS#8.
    case keys::KeyType::kED25519:
      pem = EncodePKCS8PrivateKey(*in_memory);
      break;
    case keys::KeyType::kUnknown:
      break;
  }
  if (!pem) return base::Fail("error encoding private key: %s", pem.error());
  return pem;
}

base::Result<std::string> EncodePKCS1PrivateKey(const keys::InMemoryKey& key) {
  if (key.KeyType() != keys::KeyType::kRSA) return base::Fail("not an RSA key");
  // For RSA, "type-specific" means the PKCS#1 structure. The label must match it, because readers
  // choose their parser by the label.
  return EncodeKey(key, "type-specific", "RSA PRIVATE KEY");
}

base::Result<std::string> EncodeECPrivateKey(const keys::InMemoryKey& key) {
  if (key.KeyType() != keys::KeyType::kECDSA) return base::Fail("not an ECDSA key");
  return EncodeKey(key, "type-specific", "EC PRIVATE KEY");
}

base::Result<std::string> EncodePKCS8PrivateKey(const keys::InMemoryKey& key) {
  // Needs no type check, as PKCS#8 names the algorithm inside the structure.
  return EncodeKey(key, "PrivateKeyInfo", "PRIVATE KEY");
}

std::string EncodeChain(const std::vector<Certificate>& certificates) {
  return EncodeSelected(certificates, Select::kAll);
}

// Leaves out self-signed roots; EncodeCAChain returns exactly those, so the two results never
// overlap.
std::string EncodeX509Chain(const std::vector<Certificate>& certificates) {
  return EncodeSelected(certificates, Select::kNotSelfSigned);
}

std::string EncodeCAChain(const std::vector<Certificate>& certificates) {
  return EncodeSelected(certificates, Select::kSelfSigned);
}

std::string EncodeX509(const Certificate& certificate) {
  // A null certificate gives empty text, not an error.
  if (!certificate) return "";
  return EncodePem("CERTIFICATE", certificate.Raw());
}

}  // namespace morwick::pki
