/*
 * Chooses the signature algorithm for an issuing key, supplies its DER identifier, and turns an
 * encoded body into a signed structure. SignatureAlgorithmForKey decides from the key's type and
 * size, and SignStructure signs the body and adds the identifier and signature.
 * SignatureAlgorithmDer serves both SignStructure and the certificate body encoder, so the inner
 * and outer identifiers agree as long as both are given the same algorithm value.
 */
#include "pki/signature.h"

#include "base/format.h"
#include "keys/digest.h"
#include "pki/der.h"

namespace morwick::pki {

base::Result<keys::X509SignatureAlgorithm> SignatureAlgorithmForKey(const keys::PublicKey& key) {
  base::Result<keys::X509SignatureAlgorithm> algorithm;
  switch (key.Algorithm()) {
    case keys::PublicKeyAlgorithm::kRSA:
      algorithm = keys::SignatureAlgorithm("RSA", key.Bits());
      break;
    case keys::PublicKeyAlgorithm::kECDSA:
      algorithm = keys::SignatureAlgorithm("ECDSA", key.Bits());
      break;
    case keys::PublicKeyAlgorithm::kEd25519:
      // Ed25519 has one fixed key size, so no length takes part in the choice.
      algorithm = keys::SignatureAlgorithm("ED25519", 0);
      break;
    default:
      return base::Fail("unsupported CA key type: %s", key.TypeName());
  }
  // Only a failed lookup by size gets here with an error; an unsupported key type has already
  // returned its own message.
  if (!algorithm) return base::Fail("error determining signature algorithm: %s", algorithm.error());
  return algorithm;
}

// The arrays are static, so the returned span stays valid after the call and needs no owner.
std::span<const uint8_t> SignatureAlgorithmDer(keys::X509SignatureAlgorithm algorithm) {
  static constexpr uint8_t kSHA256WithRSA[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                               0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
  static constexpr uint8_t kSHA384WithRSA[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                               0xf7, 0x0d, 0x01, 0x01, 0x0c, 0x05, 0x00};
  static constexpr uint8_t kECDSAWithSHA256[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                                 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  static constexpr uint8_t kECDSAWithSHA384[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                                 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
  static constexpr uint8_t kECDSAWithSHA512[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                                 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04};
  static constexpr uint8_t kEd25519[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  switch (algorithm) {
    case keys::X509SignatureAlgorithm::kSHA256WithRSA:
      return kSHA256WithRSA;
    case keys::X509SignatureAlgorithm::kSHA384WithRSA:
      return kSHA384WithRSA;
    case keys::X509SignatureAlgorithm::kECDSAWithSHA256:
      return kECDSAWithSHA256;
    case keys::X509SignatureAlgorithm::kECDSAWithSHA384:
      return kECDSAWithSHA384;
    case keys::X509SignatureAlgorithm::kECDSAWithSHA512:
      return kECDSAWithSHA512;
    case keys::X509SignatureAlgorithm::kPureEd25519:
      return kEd25519;
  }
  return {};
}

base::Result<std::vector<uint8_t>> SignStructure(std::span<const uint8_t> tbs,
                                                 keys::X509SignatureAlgorithm algorithm,
                                                 const keys::Signer& signer) {
  const keys::Hash hash = keys::X509SignatureAlgorithmHash(algorithm);
  base::Result<std::vector<uint8_t>> signature;
  // Ed25519 does its own hashing inside the signature scheme, so the signer gets the whole
  // message; the other algorithms sign a digest computed here.
  if (hash == keys::Hash::kNone) {
    signature = signer.Sign(tbs, keys::SignerOpts{hash});
  } else {
    auto digest = keys::Digest(hash, tbs);
    if (!digest) return std::unexpected(digest.error());
    signature = signer.Sign(*digest, keys::SignerOpts{hash});
  }
  if (!signature) return std::unexpected(signature.error());

  const std::span<const uint8_t> alg = SignatureAlgorithmDer(algorithm);
  std::vector<uint8_t> bit_string;
  // This buffer holds only the BIT STRING's header and its unused-bits octet, which the length
  // counts as one extra byte. A 64-byte signature gives 03 41 00, and the signature bytes
  // themselves are appended last.
  AppendDerHeader(bit_string, 0x03, signature->size() + 1);
  bit_string.push_back(0x00);  // no unused bits
  std::vector<uint8_t> out;
  out.reserve(tbs.size() + alg.size() + bit_string.size() + signature->size() + 8);
  // The length must count all four pieces. With a 200-byte body and Ed25519 it is 200 + 7 + 3 + 64
  // = 274, so the header is 30 82 01 12.
  AppendDerHeader(out, 0x30, tbs.size() + alg.size() + bit_string.size() + signature->size());
  // The body is copied unchanged, because the signature covers exactly these bytes.
  out.insert(out.end(), tbs.begin(), tbs.end());
  out.insert(out.end(), alg.begin(), alg.end());
  out.insert(out.end(), bit_string.begin(), bit_string.end());
  out.insert(out.end(), signature->begin(), signature->end());
  return out;
}

}  // namespace morwick::pki
