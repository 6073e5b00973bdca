/*
 * Turns PEM text into keys in stages: DecodePem yields a block, its DER is checked for outer
 * structure, OpenSSL decodes it, private keys go through CheckPrivateKey, and ToSigner wraps the
 * result. ParsePrivateKeyPEM lets the block label choose one decoder and reports that decoder's
 * error, while ParsePrivateKeyFromPem ignores the label and tries the decoders in turn. The order
 * within a path matters: size and type limits come before the costly key check, and nothing
 * reaches ToSigner unchecked except key types for which CheckPrivateKey has no test. Failed
 * OpenSSL calls leave entries in a per-thread error queue, so paths that drop such errors clear
 * it.
 */
#include "pki/parse_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/openssl.h"
#include "keys/in_memory_key.h"
#include "pki/der.h"
#include "pki/pem.h"

namespace morwick::pki {
namespace {

// Larger RSA keys are refused before any arithmetic on them.
constexpr int kMaxRSABits = 16384;

// Wipes the DER of a decoded private-key block when it goes out of scope.
struct CleansedBlock {
  PemBlock block;
  // OPENSSL_cleanse is used because a plain memset of memory about to be freed may be optimised
  // away.
  ~CleansedBlock() { OPENSSL_cleanse(block.bytes.data(), block.bytes.size()); }
};

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;

// Decodes one DER key of the type-specific structure: PKCS#1 RSAPrivateKey and
// RSAPublicKey, SEC 1 ECPrivateKey. `shape` lists the tags that the structure's
// first elements must have, so that other structures (which OpenSSL's decoders
// would also take) are refused.
base::Result<base::EvpPkeyPtr> DecodeKey(std::span<const uint8_t> der, const char* key_type,
                                         std::initializer_list<uint8_t> shape, int selection) {
  if (auto status = CheckSingleDerElement(der); !status) return std::unexpected(status.error());
  // The comparison covers length as well as tags, so a structure with too few elements fails too.
  // For {0x02, 0x04}, a PKCS#8 key is refused because its second element is a SEQUENCE, 0x30.
  if (!std::ranges::equal(ChildTags(der, shape.size()), shape)) {
    return base::Fail("asn1: structure error: not a %s key", key_type);
  }
  // The decoder context keeps the address of `pkey` and fills it during OSSL_DECODER_from_data, so
  // the variable must stay in scope until that call is done.
  EVP_PKEY* pkey = nullptr;
  base::OsslDecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", key_type,
                                                            selection, nullptr, nullptr));
  if (!ctx) return base::Fail("%s", base::OpenSSLErrorText());
  // The decoder advances the pointer and reduces the length it is given, so it works on copies.
  const unsigned char* p = der.data();
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || pkey == nullptr) {
    base::ClearOpenSSLErrors();
    return base::Fail("asn1: structure error: not a valid %s key", key_type);
  }
  return base::EvpPkeyPtr(pkey);
}

base::Result<base::EvpPkeyPtr> DecodePKCS8(std::span<const uint8_t> der) {
  if (auto status = CheckSingleDerElement(der); !status) return std::unexpected(status.error());
  const unsigned char* p = der.data();
  // The d2i call reads one element and ignores what follows it, which is why CheckSingleDerElement
  // runs first.
  base::Pkcs8PrivKeyInfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return base::Fail("%s", base::OpenSSLErrorText());
  // This accepts whatever algorithm OpenSSL knows, so callers must still apply IsSigningKeyType.
  base::EvpPkeyPtr pkey(EVP_PKCS82PKEY(info.get()));
  if (!pkey) return base::Fail("%s", base::OpenSSLErrorText());
  return pkey;
}

// Full consistency check of a private key (RSA primes and exponents, EC point and
// scalar). RSA keys above kMaxRSABits are refused.
base::Status CheckPrivateKey(EVP_PKEY* pkey) {
  const int base_id = EVP_PKEY_get_base_id(pkey);
  // The bound is inclusive: 16384 bits passes and 16385 is refused. It has to precede
  // EVP_PKEY_check, whose primality tests grow steeply in cost with the key size.
  if (base_id == EVP_PKEY_RSA && EVP_PKEY_get_bits(pkey) > kMaxRSABits) {
    return base::Fail("rsa key of %d bits is too large", EVP_PKEY_get_bits(pkey));
  }
  // Other types, Ed25519 among them, pass without a check here, so this function does not restrict
  // the key type.
  if (base_id != EVP_PKEY_RSA && base_id != EVP_PKEY_EC) return base::Ok();
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
    return base::Fail("invalid key: %s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

bool IsSigningKeyType(EVP_PKEY* pkey) {
  const int id = EVP_PKEY_get_base_id(pkey);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

base::Result<std::shared_ptr<keys::Signer>> ToSigner(base::EvpPkeyPtr pkey) {
  auto key = keys::InMemoryKey::Adopt(std::move(pkey));
  if (!key) return std::unexpected(key.error());
  return std::shared_ptr<keys::Signer>(std::move(*key));
}

base::Result<std::shared_ptr<keys::Signer>> ParsePKCS8Signer(std::span<const uint8_t> der) {
  auto pkey = DecodePKCS8(der);
  if (!pkey) return std::unexpected(pkey.error());
  // Tested before CheckPrivateKey, which would return Ok for an unsupported type.
  if (!IsSigningKeyType(pkey->get())) return base::Fail("invalid key type");
  if (auto status = CheckPrivateKey(pkey->get()); !status) return std::unexpected(status.error());
  return ToSigner(std::move(*pkey));
}

base::Result<std::shared_ptr<keys::Signer>> ParseECSigner(std::span<const uint8_t> der) {
  // No type test is needed afterwards, since the decoder is asked for "EC" keys only.
  auto pkey = DecodeKey(der, "EC", {kInteger, kOctetString}, EVP_PKEY_KEYPAIR);
  if (!pkey) return std::unexpected(pkey.error());
  if (auto status = CheckPrivateKey(pkey->get()); !status) return std::unexpected(status.error());
  return ToSigner(std::move(*pkey));
}

}  // namespace

base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyPEM(std::string_view pem) {
  auto decoded = DecodePem(pem);
  if (!decoded) return base::Fail("error decoding private key PEM block");
  // The bytes move into the wiping holder before any branch, so each return below cleans them up.
  CleansedBlock b{std::move(*decoded)};
  if (b.block.type == "PRIVATE KEY") {
    auto key = ParsePKCS8Signer(b.block.bytes);
    if (!key) return base::Fail("error parsing pkcs#8 private key: %s", key.error());
    return key;
  }
  if (b.block.type == "EC PRIVATE KEY") {
    auto key = ParseECSigner(b.block.bytes);
    if (!key) return base::Fail("error parsing ecdsa private key: %s", key.error());
    return key;
  }
  if (b.block.type == "RSA PRIVATE KEY") {
    // Decoding and validation are separate steps here, unlike in the other two branches, so that
    // each gets its own message.
    auto pkey = DecodeKey(b.block.bytes, "RSA", {kInteger, kInteger}, EVP_PKEY_KEYPAIR);
    if (!pkey) return base::Fail("error parsing rsa private key: %s", pkey.error());
    if (auto status = CheckPrivateKey(pkey->get()); !status) {
      return base::Fail("rsa private key failed validation: %s", status.error());
    }
    return ToSigner(std::move(*pkey));
  }
  return base::Fail("unknown private key type: %s", b.block.type);
}

// A decoder that fails, or a decoded key that fails CheckPrivateKey, only moves the search on to
// the next format. The one early failure is a PKCS#8 key of an unsupported type, since its format
// is then already known.
base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyFromPem(std::string_view pem,
                                                                   std::string_view path) {
  auto decoded = DecodePem(pem);
  if (!decoded) return base::Fail("error decoding private key from PEM file %q", path);
  CleansedBlock b{std::move(*decoded)};
  if (auto pkey = DecodeKey(b.block.bytes, "RSA", {kInteger, kInteger}, EVP_PKEY_KEYPAIR)) {
    // A status that is not Ok falls through, so an inconsistent RSA key ends in the general
    // message at the bottom.
    if (CheckPrivateKey(pkey->get())) return ToSigner(std::move(*pkey));
  }
  if (auto pkey = DecodePKCS8(b.block.bytes)) {
    if (!IsSigningKeyType(pkey->get())) {
      return base::Fail("found unknown private key type in PKCS#8 wrapping");
    }
    if (CheckPrivateKey(pkey->get())) return ToSigner(std::move(*pkey));
  }
  if (auto key = ParseECSigner(b.block.bytes)) return key;
  // The earlier attempts may have queued errors that nobody reads; left there, they could show up
  // in the text of a later, unrelated failure.
  base::ClearOpenSSLErrors();
  return base::Fail("failed to parse private key");
}

base::Result<keys::PublicKey> ParsePublicKeyPEM(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return base::Fail("error decoding public key PEM block");
  if (block->type == "PUBLIC KEY") {
    if (auto status = CheckSingleDerElement(block->bytes); !status) {
      return base::Fail("error parsing pkix public key: %s", status.error());
    }
    const unsigned char* p = block->bytes.data();
    // A null first argument makes OpenSSL allocate a new key, which this function must then hand
    // over.
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size()));
    if (pkey == nullptr) {
      return base::Fail("error parsing pkix public key: %s", base::OpenSSLErrorText());
    }
    return keys::PublicKey(pkey);
  }
  if (block->type == "RSA PUBLIC KEY") {
    // PKCS#1 public and private keys both begin with two INTEGERs, so the shape is the same for
    // both and the selection argument asks for the public one.
    auto pkey = DecodeKey(block->bytes, "RSA", {kInteger, kInteger}, EVP_PKEY_PUBLIC_KEY);
    if (!pkey) return base::Fail("error parsing pkcs#1 public key: %s", pkey.error());
    // release() gives up ownership here, so the smart pointer does not free the key that the
    // PublicKey receives.
    return keys::PublicKey(pkey->release());
  }
  return base::Fail("unknown public key type: %s", block->type);
}

}  // namespace morwick::pki
