#include "auth/verified_signatures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace morwick::auth {
namespace {

JWS Token(std::string signing_input, std::vector<uint8_t> signature) {
  JWS jws;
  jws.signing_input = std::move(signing_input);
  jws.signature = std::move(signature);
  return jws;
}

TEST(VerifiedSignaturesTest, AnEntryCountsOnlyForItsKeysAndItsExactSignature) {
  VerifiedSignatures verified;
  auto keys = std::make_shared<int>(1);
  auto other_keys = std::make_shared<int>(2);
  const auto digest = VerifiedSignatures::Of(Token("eyJh.eyJi", {1, 2, 3}));
  EXPECT_FALSE(verified.Contains(digest, keys.get()));
  verified.Remember(digest, keys);
  EXPECT_TRUE(verified.Contains(digest, keys.get()));
  EXPECT_FALSE(verified.Contains(digest, other_keys.get()));
  EXPECT_FALSE(verified.Contains(digest, nullptr));
  // Another signature, or the same bytes split differently between input and
  // signature, is another token.
  for (const JWS& other :
       {Token("eyJh.eyJi", {1, 2, 4}), Token("eyJh.eyJi", {}), Token("eyJh.eyJi\x01", {2, 3})}) {
    EXPECT_FALSE(verified.Contains(VerifiedSignatures::Of(other), keys.get()));
  }
  // The entry keeps its keys alive, so new keys never share their address.
  std::weak_ptr<int> watched = keys;
  keys.reset();
  EXPECT_FALSE(watched.expired());
}

TEST(VerifiedSignaturesTest, StaysWithinItsCapacity) {
  VerifiedSignatures verified;
  auto keys = std::make_shared<int>(1);
  for (size_t i = 0; i < 3 * VerifiedSignatures::kCapacity; ++i) {
    verified.Remember(VerifiedSignatures::Of(Token("t." + std::to_string(i), {})), keys);
    ASSERT_LE(verified.size(), VerifiedSignatures::kCapacity);
  }
  const auto last = VerifiedSignatures::Of(
      Token("t." + std::to_string(3 * VerifiedSignatures::kCapacity - 1), {}));
  EXPECT_TRUE(verified.Contains(last, keys.get()));
}

}  // namespace
}  // namespace morwick::auth
