// A signature check made with OpenSSL directly, independent of the signers under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <span>

#include "base/openssl.h"
#include "keys/digest.h"
#include "keys/public_key.h"

namespace morwick::keys {

// Whether `signature` is `key`'s signature over `message` hashed with `hash` (kNone: the
// message is signed as it stands); RSA keys use PKCS #1 v1.5 padding.
inline bool Verify(const PublicKey& key, Hash hash, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx,
                              hash == Hash::kNone ? nullptr : EVP_MD_get0_name(HashMd(hash)),
                              nullptr, nullptr, key.pkey(), nullptr) != 1) {
    return false;
  }
  if (key.Algorithm() == PublicKeyAlgorithm::kRSA) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace morwick::keys
