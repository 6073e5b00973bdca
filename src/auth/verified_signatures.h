// Signatures that a key set has already verified, so that a token presented again
// (clients send the same bearer token with every request until it expires) is not
// verified again while the same keys are in use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "auth/jws.h"

namespace morwick::auth {

// Entries are kept by a SHA-256 digest of the token's signing input and signature,
// never by the token itself, and each entry holds the keys that verified it: an entry
// counts only for that very keys object, which it keeps alive, so keys fetched or
// loaded later (even at the same address) never inherit it. Only the signature is
// remembered; every other check of a token still runs on every use.
// Thread safety: safe for concurrent use.
class VerifiedSignatures {
 public:
  // Entries kept at most; once full, remembering starts afresh.
  static constexpr size_t kCapacity = 1024;

  using Digest = std::array<uint8_t, 32>;
  // What identifies a token's signature: its signing input and signature bytes.
  static Digest Of(const JWS& jws);

  // Whether Remember(`digest`, k) was called with k.get() == `keys` (non-null).
  bool Contains(const Digest& digest, const void* keys) const;
  // Records that `keys` verified the signature of `digest`.
  void Remember(const Digest& digest, std::shared_ptr<const void> keys);
  size_t size() const;

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };

  mutable std::mutex mu_;
  std::unordered_map<Digest, std::shared_ptr<const void>, DigestHash> entries_;  // mu_
};

}  // namespace morwick::auth
