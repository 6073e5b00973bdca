/*
 * Makes RSA, ECDSA and Ed25519 keys through OpenSSL and signs with them. The generators end in
 * InMemoryKey::Adopt, which checks the type and curve and, for RSA and ECDSA, prepares a signing
 * context once. Sign then splits by type: Ed25519 passes the whole message to SignMessage, while
 * the others pass a finished digest to SignDigest, which works on a copy of the prepared context.
 */
#include "keys/in_memory_key.h"

#include <openssl/rsa.h>

#include "base/format.h"
#include "keys/digest.h"

namespace morwick::keys {
namespace {

base::Result<std::vector<uint8_t>> SignDigest(const EVP_PKEY_CTX* prepared, keys::KeyType type,
                                              std::span<const uint8_t> digest,
                                              const SignerOpts& opts) {
  const EVP_MD* md = HashMd(opts.hash);
  if (md == nullptr)
    return base::Fail("%s keys sign digests: no hash function given", KeyTypeName(type));
  // The digest arrives as plain bytes, so a mismatch with the named hash is caught here: SHA-256
  // needs 32 bytes, and a 20-byte digest is refused.
  if (digest.size() != HashSize(opts.hash)) {
    return base::Fail("digest of %d bytes does not match %s", static_cast<int64_t>(digest.size()),
                      HashName(opts.hash));
  }
  // The RSA settings below modify the context, so they go on a copy of this call's own; the
  // prepared one stays as Adopt left it for other signatures.
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_dup(prepared));
  if (!ctx) return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  if (opts.pss && type != KeyType::kRSA) {
    return base::Fail("%s keys make no PSS signatures", KeyTypeName(type));
  }
  // With PKCS#1 v1.5 padding, setting the hash makes OpenSSL wrap the digest in a DigestInfo that
  // names it. For PSS the same hash also drives MGF1, and the salt is as long as the digest, 32
  // bytes for SHA-256. ECDSA skips these settings.
  if (type == KeyType::kRSA &&
      (EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                    opts.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
       EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
       (opts.pss && (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
                     EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1)))) {
    return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  }
  size_t len = 0;
  // With a null output buffer this signs nothing and only reports the largest size a signature can
  // have.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  }
  std::vector<uint8_t> signature(len);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest.data(), digest.size()) != 1) {
    return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  }
  // ECDSA signatures are DER with integers of varying length, so the second call may write less
  // than the first announced: P-256 allows 72 bytes but often yields 70 or 71. Without the cut,
  // zero bytes would trail the signature.
  signature.resize(len);
  return signature;
}

base::Result<std::vector<uint8_t>> SignMessage(EVP_PKEY* pkey, std::span<const uint8_t> message,
                                               const SignerOpts& opts) {
  if (opts.hash != Hash::kNone) {
    return base::Fail("ED25519 keys sign whole messages, not %s digests", HashName(opts.hash));
  }
  if (opts.pss) return base::Fail("ED25519 keys make no PSS signatures");
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest name stays null because Ed25519 has its hash built in; OpenSSL rejects an explicit
  // one for it.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) != 1) {
    return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  }
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  }
  std::vector<uint8_t> signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
    return base::Fail("signing failed: %s", base::OpenSSLErrorText());
  }
  signature.resize(len);
  return signature;
}

}  // namespace

base::Result<std::shared_ptr<InMemoryKey>> InMemoryKey::Adopt(base::EvpPkeyPtr pkey) {
  if (!pkey) return base::Fail("invalid key type");
  keys::KeyType type;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      type = KeyType::kRSA;
      break;
    case EVP_PKEY_EC:
      type = KeyType::kECDSA;
      break;
    case EVP_PKEY_ED25519:
      type = KeyType::kED25519;
      break;
    default:
      return base::Fail("invalid key type");
  }
  // The point of an ECDSA key is read out once: every certificate for the key writes it.
  PublicKey key = PublicKey(pkey.release()).WithEncoded();
  // The base id above says only that this is an EC key, so the curve needs a check of its own.
  if (type == KeyType::kECDSA && key.Curve() == Curve::kNone) {
    return base::Fail("unsupported elliptic curve");
  }
  base::EvpPkeyCtxPtr prepared;
  if (type != KeyType::kED25519) {
    // pkey has been released by now, so the context is made from the object that key holds.
    // OpenSSL takes its own reference to it, which keeps the context valid when key is moved
    // below.
    prepared.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr));
    if (!prepared || EVP_PKEY_sign_init(prepared.get()) != 1) {
      return base::Fail("invalid key: %s", base::OpenSSLErrorText());
    }
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<InMemoryKey>(new InMemoryKey(std::move(key), type, std::move(prepared)));
}

base::Result<std::vector<uint8_t>> InMemoryKey::Sign(std::span<const uint8_t> digest,
                                                     const SignerOpts& opts) const {
  if (type_ == KeyType::kED25519) return SignMessage(pkey(), digest, opts);
  return SignDigest(prepared_.get(), type_, digest, opts);
}

base::Result<std::shared_ptr<InMemoryKey>> GenerateRSAKey(unsigned bits) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast must stay.
  base::EvpPkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!pkey) return base::Fail("failed to generate RSA key: %s", base::OpenSSLErrorText());
  return InMemoryKey::Adopt(std::move(pkey));
}

base::Result<std::shared_ptr<InMemoryKey>> GenerateECKey(Curve curve) {
  // Copied into a string because the variadic call needs null-terminated text, which a string_view
  // does not promise.
  const std::string name(CurveName(curve));
  if (name.empty()) return base::Fail("unsupported elliptic curve");
  base::EvpPkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()));
  if (!pkey) return base::Fail("failed to generate EC key: %s", base::OpenSSLErrorText());
  return InMemoryKey::Adopt(std::move(pkey));
}

base::Result<std::shared_ptr<InMemoryKey>> GenerateEd25519Key() {
  base::EvpPkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return base::Fail("failed to generate ED25519 key: %s", base::OpenSSLErrorText());
  return InMemoryKey::Adopt(std::move(pkey));
}

}  // namespace morwick::keys
