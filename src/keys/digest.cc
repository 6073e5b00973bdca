/*
 * Computes digests with OpenSSL implementations kept in one table indexed by Hash. HashMd builds
 * the table on its first call, and the other functions look their algorithm up through it.
 */
#include "keys/digest.h"

#include <array>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::keys {
namespace {

// Fetched at first use; the process keeps them for its lifetime.
struct FetchedDigests {
  // Starts as all null pointers; a slot that is not filled, or whose fetch fails, stays null,
  // which HashMd passes on.
  std::array<EVP_MD*, 6> md{};
  FetchedDigests() {
    md[static_cast<int>(Hash::kSHA1)] = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    md[static_cast<int>(Hash::kSHA224)] = EVP_MD_fetch(nullptr, "SHA224", nullptr);
    md[static_cast<int>(Hash::kSHA256)] = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    md[static_cast<int>(Hash::kSHA384)] = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    md[static_cast<int>(Hash::kSHA512)] = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  }
};

}  // namespace

const EVP_MD* HashMd(Hash hash) {
  // A function-local static is initialised exactly once even when several threads make the first
  // call together.
  static const FetchedDigests digests;
  return digests.md[static_cast<int>(hash)];
}

base::Result<std::vector<uint8_t>> Digest(Hash hash, std::span<const uint8_t> data) {
  // Null covers a failed fetch as well as kNone.
  const EVP_MD* md = HashMd(hash);
  if (md == nullptr) return base::Fail("unsupported hash algorithm");
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    return base::Fail("digest failed: %s", base::OpenSSLErrorText());
  }
  out.resize(len);
  return out;
}

std::string SHA256Bytes(std::string_view data) {
  // SHA-256 yields 256 / 8 = 32 bytes, so the buffer needs no resizing afterwards.
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             HashMd(Hash::kSHA256), nullptr);
  return out;
}

}  // namespace morwick::keys
