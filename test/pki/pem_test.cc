/*
 * Checks which block DecodePem finds in well-formed and broken text, where it says the remaining
 * text starts, and that EncodePem writes what DecodePem reads.
 */
#include "pki/pem.h"

#include <gtest/gtest.h>

namespace morwick::pki {
namespace {

std::string Decoded(std::string_view data) {
  auto block = DecodePem(data);
  if (!block) return "<none>";
  return block->type + ":" + std::string(block->bytes.begin(), block->bytes.end());
}

TEST(PemTest, DecodesFirstWellFormedBlock) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // A broken block costs only itself and the search goes on behind it: after the bad A block, B is
  // found with "aGk=", which is "hi". A BEGIN inside an open block starts afresh, and a marker
  // counts only at the start of a line.
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", "A:hello"},
      {"crlf and no final newline", "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----",
       "A:hello"},
      {"text around", "x\n-----BEGIN A-----\naGVsbG8=\n-----END A-----\ny", "A:hello"},
      {"headers",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGVsbG8=\n-----END A-----\n",
       "A:hello"},
      {"spaces in body", "-----BEGIN A-----\n aGVs bG8= \n-----END A-----\n", "A:hello"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", "A:"},
      {"bad base64 skipped",
       "-----BEGIN A-----\n*\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", "B:hi"},
      {"mismatched end skipped", "-----BEGIN A-----\naGk=\n-----END B-----\n", "<none>"},
      {"nested begin", "-----BEGIN A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", "B:hi"},
      {"missing end", "-----BEGIN A-----\naGk=\n", "<none>"},
      {"marker inside a line", "x-----BEGIN A-----\naGk=\n-----END A-----\n", "<none>"},
      {"truncated marker", "-----BEGIN A", "<none>"},
      {"empty", "", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.data), c.want) << c.name;
}

TEST(PemTest, RestFollowsTheBlock) {
  std::string_view rest;
  const std::string data = "-----BEGIN A-----\naGk=\n-----END A-----\ntail";
  // The newline that ends the END line belongs to the block, so the rest starts right after it.
  ASSERT_TRUE(DecodePem(data, &rest).has_value());
  EXPECT_EQ(rest, "tail");
}

TEST(PemTest, EncodesLinesOf64) {
  // 100 bytes become 34 groups of 4, or 136 characters, which takes lines of 64, 64 and 8.
  const std::vector<uint8_t> bytes(100, 0xab);
  const std::string pem = EncodePem("X", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN X-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END X-----\n"));
  // The BEGIN line is 18 characters with its newline, so the search starts at the first body
  // character.
  EXPECT_EQ(pem.find('\n', 18) - 18, 64u);
  EXPECT_EQ(DecodePem(pem)->bytes, bytes);
}

TEST(PemTest, LargeAndManyBlocks) {
  // Many broken BEGIN lines must not make scanning quadratic or crash.
  std::string data;
  // Each line opens a block that is never closed, so a search to the end of the data from each one
  // would add up.
  for (int i = 0; i < 20000; ++i) data += "-----BEGIN A-----\n";
  EXPECT_FALSE(DecodePem(data).has_value());
  const std::vector<uint8_t> big(1 << 20, 0x11);
  EXPECT_EQ(DecodePem(EncodePem("BIG", big))->bytes.size(), big.size());
}

}  // namespace
}  // namespace morwick::pki
