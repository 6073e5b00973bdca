/*
 * Tests the functions that check one certificate against its issuer, put a loose set of
 * certificates in order, and validate a finished chain. Certificates are generated from numbered
 * test keys, and Pki supplies a small hierarchy with two leaves and an unrelated certificate. The
 * table tests compare common names or whole error messages, so the wording and order of those
 * messages are part of what is fixed here.
 */
#include "pki/chain.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

using testing::CertSpec;
using testing::MakeCert;
using testing::TestKey;

// Keeps order and repeats, so comparing the result also checks the sequence and that duplicates
// are gone.
std::vector<std::string> Names(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const Certificate& c : certs) out.push_back(c.SubjectCommonName());
  return out;
}

// Members are initialised in the order they are declared, so an issuer must stand above what it
// signs. Key 0 belongs to root and key 1 to mid, and the key passed with an issuer has to be that
// issuer's own. Without an issuer the certificate signs itself.
struct Pki {
  Certificate root = MakeCert({.cn = "root", .basic_constraints = "critical,CA:TRUE"}, *TestKey(0));
  Certificate mid = MakeCert({.cn = "mid"}, *TestKey(1), root, TestKey(0).get());
  Certificate leaf_a = MakeCert({.cn = "leaf-a", .basic_constraints = "CA:FALSE", .key_usage = ""},
                                *TestKey(2), mid, TestKey(1).get());
  Certificate leaf_b = MakeCert({.cn = "leaf-b", .basic_constraints = "CA:FALSE", .key_usage = ""},
                                *TestKey(3), mid, TestKey(1).get());
  Certificate stranger = MakeCert({.cn = "stranger"}, *TestKey(4));
};

TEST(ChainTest, VerifiesAgainst) {
  Pki p;
  const auto parent_key = TestKey(5);
  const auto child_key = TestKey(6);
  struct Case {
    std::string name;
    CertSpec parent;
    bool want;
  };
  // Absent extensions are judged differently. A v3 parent without basic constraints is refused,
  // yet a v1 parent is accepted. Key usage counts when it is present: a list without certificate
  // signing is refused, and no list at all is accepted.
  const Case cases[] = {
      {"CA parent", {.cn = "p"}, true},
      {"v3 parent without basic constraints", {.cn = "p", .basic_constraints = ""}, false},
      {"parent not a CA", {.cn = "p", .basic_constraints = "CA:FALSE"}, false},
      {"parent without cert sign", {.cn = "p", .key_usage = "digitalSignature"}, false},
      {"parent without key usage", {.cn = "p", .key_usage = ""}, true},
      {"v1 parent", {.cn = "p", .version = 1}, true},
  };
  for (const Case& c : cases) {
    Certificate parent = MakeCert(c.parent, *parent_key);
    // The signature is good in each row, so the outcome depends on the parent's version and
    // extensions alone.
    Certificate child = MakeCert({.cn = "c"}, *child_key, parent, parent_key.get());
    EXPECT_EQ(VerifiesAgainst(child, parent), c.want) << c.name;
  }
  EXPECT_TRUE(IsSelfSigned(p.root));
  EXPECT_FALSE(IsSelfSigned(p.mid));
  EXPECT_FALSE(VerifiesAgainst(p.leaf_a, p.root));  // signature does not verify
}

TEST(ChainTest, DeduplicateAndOrder) {
  Pki p;
  struct Case {
    std::string name;
    std::vector<Certificate> input;
    std::vector<std::string> want;  // names, or the error message
  };
  // The failing rows cover two children of one issuer, a certificate that connects to nothing, and
  // a missing link between leaf and root. Certificate() is reported as nil, while the object from
  // X509_new exists but has no encoded form, which is a separate error.
  const Case cases[] = {
      {"shuffled with repeats", {p.root, p.leaf_a, p.mid, p.leaf_a}, {"leaf-a", "mid", "root"}},
      {"ordered", {p.leaf_a, p.mid, p.root}, {"leaf-a", "mid", "root"}},
      {"reversed", {p.root, p.mid, p.leaf_a}, {"leaf-a", "mid", "root"}},
      {"no root", {p.mid, p.leaf_a}, {"leaf-a", "mid"}},
      {"one certificate", {p.mid}, {"mid"}},
      {"branches", {p.leaf_a, p.leaf_b, p.mid}, {"certificate chain is malformed or broken"}},
      {"unrelated", {p.leaf_a, p.mid, p.stranger}, {"certificate chain is malformed or broken"}},
      {"gap", {p.leaf_a, p.root}, {"certificate chain is malformed or broken"}},
      {"empty", {}, {"certificate chain is empty"}},
      {"nil", {p.mid, Certificate()}, {"certificate chain contains nil certificate"}},
      {"no DER",
       {p.mid, Certificate::FromX509(base::X509Ptr(X509_new()))},
       {"certificate chain contains certificate without Raw set"}},
  };
  for (const Case& c : cases) {
    auto got = DeduplicateAndOrderCertificateChain(c.input);
    EXPECT_EQ(got ? Names(*got) : std::vector<std::string>{got.error().message()}, c.want)
        << c.name;
  }
  // Every order of the input gives the same chain.
  std::vector<Certificate> input = {p.root, p.mid, p.leaf_a};
  // std::next_permutation reaches the full set of orders only when it starts from the sorted one,
  // and the comparison must be the same in both places. The do-while form tests the sorted order
  // too, so three certificates give 6 runs.
  std::sort(input.begin(), input.end(), [](const Certificate& a, const Certificate& b) {
    return a.SubjectCommonName() < b.SubjectCommonName();
  });
  do {
    EXPECT_EQ(Names(DeduplicateAndOrderCertificateChain(input).value()),
              (std::vector<std::string>{"leaf-a", "mid", "root"}));
  } while (std::next_permutation(input.begin(), input.end(),
                                 [](const Certificate& a, const Certificate& b) {
                                   return a.SubjectCommonName() < b.SubjectCommonName();
                                 }));
}

TEST(ChainTest, LengthLimits) {
  Pki p;
  // 999 is the largest length allowed. Validation still fails, since the last certificate, mid, is
  // not self-signed, so there is an error to read; it just must not be the one about length.
  // Ordering reduces the copies to a single certificate.
  const std::vector<Certificate> longest(999, p.mid);
  EXPECT_NE(ValidateCertificateChain(longest).error().message(),
            "certificate chain is too long, must be less than 1000 certificates");
  EXPECT_EQ(Names(DeduplicateAndOrderCertificateChain(longest).value()),
            std::vector<std::string>{"mid"});
  // The length is checked before duplicates are removed. Otherwise these 1000 copies would shrink
  // to one and be accepted.
  const std::vector<Certificate> too_long(1000, p.mid);
  EXPECT_EQ(ValidateCertificateChain(too_long).error().message(),
            "certificate chain is too long, must be less than 1000 certificates");
  EXPECT_EQ(DeduplicateAndOrderCertificateChain(too_long).error().message(),
            "certificate chain is too long, must be less than 1000 certificates");
}

TEST(ChainTest, ValidateCertificateChain) {
  Pki p;
  const auto root_key = TestKey(0);
  const auto key = TestKey(1);
  // Signs with the root's key whatever the spec says, so a row that ends in p.root has a sound
  // link and fails for the spec's own faults.
  auto issuer = [&](CertSpec spec) { return MakeCert(spec, *key, p.root, root_key.get()); };
  const std::string prefix = "invalid chain: CA certificate(s) in chain are invalid: ";
  struct Case {
    std::string name;
    std::vector<Certificate> chain;
    std::string want;  // "" for valid
  };
  // Faults are collected, not cut off at the first, and joined with ", " after the prefix; nil and
  // empty chains fail earlier and have no prefix. A path length of -1 stands for none being set.
  // An absent key usage is a fault here, although VerifiesAgainst accepts it.
  const Case cases[] = {
      {"valid", {p.mid, p.root}, ""},
      {"single self-signed issuer", {MakeCert({.cn = "solo"}, *key)}, ""},
      {"no path length",
       {issuer({.cn = "m", .basic_constraints = "critical,CA:TRUE"}), p.root},
       prefix +
           "issuer certificate with CN 'm' must have 'max path length' set to 0, but it is -1"},
      {"path length 1",
       {issuer({.cn = "m", .basic_constraints = "critical,CA:TRUE,pathlen:1"}), p.root},
       prefix + "issuer certificate with CN 'm' must have 'max path length' set to 0, but it is 1"},
      {"missing key usages",
       {issuer({.cn = "m", .key_usage = ""}), p.root},
       prefix + "issuer certificate with CN 'm' must have key usage 'certificate sign' flag set, "
                "issuer certificate with CN 'm' must have key usage 'digital signature' flag set"},
      {"no digital signature",
       {issuer({.cn = "m", .key_usage = "keyCertSign"}), p.root},
       prefix + "issuer certificate with CN 'm' must have key usage 'digital signature' flag set"},
      {"everything wrong",
       {p.leaf_a, p.mid},
       prefix +
           "certificate with CN 'leaf-a' is not a CA certificate, "
           "issuer certificate with CN 'leaf-a' must have 'max path length' set to 0, but it is "
           "-1, "
           "issuer certificate with CN 'leaf-a' must have key usage 'certificate sign' flag set, "
           "issuer certificate with CN 'leaf-a' must have key usage 'digital signature' flag set, "
           "root certificate with CN 'mid' is not self-signed"},
      {"no basic constraints",
       {issuer({.cn = "m", .basic_constraints = ""}), p.root},
       prefix +
           "certificate with CN 'm' does not have a BasicConstraints extension, "
           "certificate with CN 'm' is not a CA certificate, "
           "issuer certificate with CN 'm' must have 'max path length' set to 0, but it is -1"},
      {"nil first", {Certificate(), p.root}, "certificate chain contains nil certificate"},
      {"empty", {}, "certificate chain is empty"},
  };
  for (const Case& c : cases) {
    auto status = ValidateCertificateChain(c.chain);
    // The strings are compared whole, so changing the order of the checks changes the expected
    // text.
    EXPECT_EQ(status ? "" : status.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morwick::pki
