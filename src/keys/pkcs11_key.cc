/*
 * Signs with private keys that stay on the token and removes key pairs from it. Both Sign methods
 * pass the private key's handle to the shared session; RSA reshapes the input before that call,
 * ECDSA the output after it.
 */
#include "keys/pkcs11_key.h"

#include "base/format.h"
#include "keys/pkcs11_encoding.h"

namespace morwick::keys {

base::Status KeyPair::Cleanup() const {
  std::vector<base::Error> errors;
  if (auto status = pk11_session->DestroyObject(private_key_handle); !status) {
    errors.push_back(base::Errorf("failed to delete private key for handle %s: %w.",
                                  private_key_handle.String(), status.error()));
  }
  if (auto status = pk11_session->DestroyObject(public_key_handle); !status) {
    errors.push_back(base::Errorf("failed to delete public key for handle %s: %w.",
                                  public_key_handle.String(), status.error()));
  }
  if (errors.empty()) return base::Ok();
  return std::unexpected(base::Join(errors));
}

base::Result<std::vector<uint8_t>> RSAPrivateKey::Sign(std::span<const uint8_t> digest,
                                                       const SignerOpts& opts) const {
  std::span<const uint8_t> prefix = DigestInfoPrefix(opts.hash);
  if (prefix.empty()) return base::Fail("unsupported hash algorithm");
  // CKM_RSA_PKCS pads and signs but does not hash or name the hash, so the DigestInfo is assembled
  // here. For SHA-256 that is 19 + 32 = 51 bytes. The prefix states a fixed digest length, so the
  // digest must come from opts.hash.
  std::vector<uint8_t> digest_info;
  digest_info.reserve(prefix.size() + digest.size());
  digest_info.insert(digest_info.end(), prefix.begin(), prefix.end());
  digest_info.insert(digest_info.end(), digest.begin(), digest.end());
  return pair_.pk11_session->Sign(pair_.private_key_handle, digest_info, CKM_RSA_PKCS);
}

base::Result<std::vector<uint8_t>> ECPrivateKey::Sign(std::span<const uint8_t> digest,
                                                      const SignerOpts&) const {
  auto raw = pair_.pk11_session->Sign(pair_.private_key_handle, digest, CKM_ECDSA);
  if (!raw) return std::unexpected(raw.error());
  return EncodeECDSASignature(*raw);
}

}  // namespace morwick::keys
