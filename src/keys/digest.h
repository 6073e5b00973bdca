// Message digests by Hash, with the OpenSSL implementations fetched once per process.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"

namespace morwick::keys {

// The OpenSSL digest for `hash` (fetched once, never freed); nullptr for kNone.
// Thread safety: safe for concurrent use.
const EVP_MD* HashMd(Hash hash);

// The digest of `data` with `hash`. Error: "unsupported hash algorithm" for kNone.
base::Result<std::vector<uint8_t>> Digest(Hash hash, std::span<const uint8_t> data);

// The 32 bytes of the SHA-256 digest of `data`.
std::string SHA256Bytes(std::string_view data);

}  // namespace morwick::keys
