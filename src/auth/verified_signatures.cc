/*
 * Remembers which signatures were verified and by which key list. Of condenses signing input and
 * signature into a SHA-256 digest, Remember stores it with the list, and Contains accepts it only
 * for that same list, so replaced keys force a new verification. A mutex guards the map.
 */
#include "auth/verified_signatures.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/openssl.h"
#include "keys/digest.h"

namespace morwick::auth {

VerifiedSignatures::Digest VerifiedSignatures::Of(const JWS& jws) {
  // The length of the signing input first, so that no two pairs run together alike.
  uint64_t input_size = jws.signing_input.size();
  uint8_t size_bytes[8];
  // Least significant byte first on every host: a length of 258 gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<uint8_t>(input_size >> (8 * i));
  Digest digest{};
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), keys::HashMd(keys::Hash::kSHA256), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), size_bytes, sizeof(size_bytes)) != 1 ||
      EVP_DigestUpdate(ctx.get(), jws.signing_input.data(), jws.signing_input.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), jws.signature.data(), jws.signature.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    // Without a digest nothing is remembered: an all-zero digest is never stored.
    return Digest{};
  }
  return digest;
}

size_t VerifiedSignatures::DigestHash::operator()(const Digest& d) const {
  size_t h;
  // A SHA-256 digest is already evenly spread, so its first bytes serve as the hash.
  std::memcpy(&h, d.data(), sizeof(h));
  return h;
}

bool VerifiedSignatures::Contains(const Digest& digest, const void* keys) const {
  if (keys == nullptr || digest == Digest{}) return false;
  std::lock_guard lock(mu_);
  auto it = entries_.find(digest);
  // Comparing addresses is enough because the entry shares ownership of its list: the address
  // cannot be reused while the entry exists.
  return it != entries_.end() && it->second.get() == keys;
}

void VerifiedSignatures::Remember(const Digest& digest, std::shared_ptr<const void> keys) {
  if (!keys || digest == Digest{}) return;
  std::lock_guard lock(mu_);
  // Dropping everything at capacity bounds memory and costs only repeated verifications.
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.insert_or_assign(digest, std::move(keys));
}

size_t VerifiedSignatures::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace morwick::auth
