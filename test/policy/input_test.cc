/*
 * Checks how certificate signing requests and plain parameter sets become the request that policy
 * works on, and which error text results when they are refused. The CSR tests create fresh keys,
 * build a PEM request from a testing::CsrSpec, wrap it with Csr() and call GetEnforceRequest();
 * the parameter test fills a ParametersInput by hand and calls its method of the same name. The
 * failure tables hold complete messages, so a changed wording or order of checks fails a row.
 * Keys, inputs and results are local to each test.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "pki/ip_address.h"
#include "policy/request.h"
#include "testing/csr.h"

namespace morwick::policy {
namespace {

using Values = std::vector<std::string>;

// A file that cannot be opened gives an empty string, not a failure here. The MD5 row would then
// report a missing PEM block instead of the expected algorithm error.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(MORWICK_SOURCE_DIR) + "/test/policy/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills in the PEM alone; a test that needs a validity period or duration sets it on the returned
// input.
CSRInput Csr(std::string pem) {
  CSRInput in;
  in.csr_pem_bytes = std::move(pem);
  return in;
}

TEST(CSRInputTest, ReadsSubjectNamesAndKey) {
  testing::PkeyPtr key = testing::NewKey("P256");
  testing::CsrSpec spec;
  // The semicolon in "A;B" must survive inside one organization value and not split it in two.
  spec.subject = {{"C", "GB"},   {"ST", "Kent"},  {"L", "Leeds"},        {"O", "A;B"},
                  {"OU", "ops"}, {"CN", "first"}, {"serialNumber", "7"}, {"CN", "svc"}};
  spec.sans = "DNS:a.test,DNS:b.test,IP:10.0.0.1,IP:2001:db8::1,email:x@y.test,URI:spiffe://t/ns";
  CSRInput in = Csr(testing::MakeCsrPem(key.get(), spec));
  in.validity_period = "P1D";
  in.duration = std::chrono::hours(2);
  auto req = in.GetEnforceRequest();
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->subject.common_name, "svc");  // the last common name counts
  EXPECT_EQ(req->subject.country, Values{"GB"});
  EXPECT_EQ(req->subject.province, Values{"Kent"});
  EXPECT_EQ(req->subject.locality, Values{"Leeds"});
  EXPECT_EQ(req->subject.organization, Values{"A;B"});
  EXPECT_EQ(req->subject.organizational_unit, Values{"ops"});
  EXPECT_EQ(req->alt_names.dns_names, (Values{"a.test", "b.test"}));
  // The size is asserted, not just expected, because the next lines index the vector and must not
  // read past its end.
  ASSERT_EQ(req->alt_names.ip_addresses.size(), 2u);
  EXPECT_EQ(pki::IPAddressString(req->alt_names.ip_addresses[0]), "10.0.0.1");
  EXPECT_EQ(pki::IPAddressString(req->alt_names.ip_addresses[1]), "2001:db8::1");
  EXPECT_EQ(req->alt_names.email_addresses, Values{"x@y.test"});
  EXPECT_EQ(req->alt_names.uris, Values{"spiffe://t/ns"});
  EXPECT_TRUE(req->public_key.Equal(keys::PublicKey::Share(key.get())));
  EXPECT_EQ(req->validity_period, "P1D");
  EXPECT_EQ(req->duration, std::chrono::hours(2));
}

TEST(CSRInputTest, SignatureAlgorithms) {
  testing::PkeyPtr rsa = testing::NewKey("RSA2048");
  testing::PkeyPtr ed = testing::NewKey("ED25519");
  testing::CsrSpec spec;
  spec.subject = {{"CN", "svc"}};
  spec.md = EVP_sha1();  // SHA-1 self-signatures are accepted
  EXPECT_TRUE(Csr(testing::MakeCsrPem(rsa.get(), spec)).GetEnforceRequest().has_value());
  EXPECT_TRUE(Csr(testing::MakeCsrPem(ed.get(), spec)).GetEnforceRequest().has_value());
  spec.md = EVP_sha384();
  EXPECT_TRUE(Csr(testing::MakeCsrPem(rsa.get(), spec)).GetEnforceRequest().has_value());
  testing::PkeyPtr p384 = testing::NewKey("P384");
  auto req = Csr(testing::MakeCsrPem(p384.get(), spec)).GetEnforceRequest();
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when they
  // cannot be compared, so a plain truth test would let an error pass.
  EXPECT_EQ(EVP_PKEY_eq(req->public_key.pkey(), p384.get()), 1);
}

TEST(CSRInputTest, MalformedRequests) {
  testing::PkeyPtr ec = testing::NewKey("P256");
  testing::PkeyPtr rsa = testing::NewKey("RSA2048");
  testing::PkeyPtr ed = testing::NewKey("ED25519");
  // Supplies a subject when the spec has none, so a row names just the field it is about, such as
  // {.corrupt_signature = true}.
  auto csr = [](EVP_PKEY* key, testing::CsrSpec spec) {
    if (spec.subject.empty()) spec.subject = {{"CN", "svc"}};
    return testing::MakeCsrPem(key, spec);
  };
  const std::string good = csr(ec.get(), {});
  std::string truncated = good;
  truncated.replace(truncated.find("-----END"), 0, "");
  // The BEGIN line and its newline take 36 characters, so offset 40 lies four characters into the
  // base64 body. With 64-character lines, the 60 characters removed are the rest of the first
  // line: 15 whole base64 groups, or 45 bytes. The text still decodes as base64, but the DER
  // lengths no longer fit the data.
  truncated.erase(40, 60);  // body cut, still a PEM block
  std::string garbage_pem =
      "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";
  // The request's EC point with its last byte changed: no longer on the curve.
  unsigned char point[65];
  // An uncompressed P-256 point is 65 bytes: a format byte and two 32-byte coordinates. The call
  // below stores the length it wrote here.
  size_t point_size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof(point), &point_size),
            1);
  const std::string on_curve(reinterpret_cast<char*>(point), point_size);
  std::string off_curve = on_curve;
  // The last byte belongs to the y coordinate. For a given x the curve has just y and its
  // negative, so moving y by one leaves the curve while the length stays the same.
  off_curve.back() ^= 0x01;

  // Patched rows swap bytes for the same number of bytes, such as "aZZ" for "a\xff\xfe", so the
  // DER length fields stay valid and the changed content itself is what gets refused.
  struct Case {
    std::string name;
    std::string pem;
    std::string error;
  } cases[] = {
      {"not PEM", "hello", "no PEM block found in the specified CSR"},
      {"empty", "", "no PEM block found in the specified CSR"},
      {"garbage DER", garbage_pem, "failed to decode CSR"},
      {"truncated DER", truncated, "failed to decode CSR"},
      {"EC point off the curve", testing::PatchCsrPem(good, on_curve, off_curve),
       "x509: cannot verify signature: algorithm unimplemented"},
      {"bad EC signature", csr(ec.get(), {.corrupt_signature = true}),
       "x509: ECDSA verification failure"},
      {"bad RSA signature", csr(rsa.get(), {.corrupt_signature = true}),
       "crypto/rsa: verification error"},
      {"bad Ed25519 signature", csr(ed.get(), {.corrupt_signature = true}),
       "x509: Ed25519 verification failure"},
      {"invalid UTF-8 subject",
       testing::PatchCsrPem(csr(ec.get(), {.subject = {{"CN", "aZZ"}}}), "aZZ", "a\xff\xfe"),
       "failed to decode CSR"},
      {"MD5 signature from openssl req", ReadTestdata("md5.csr"),
       "x509: cannot verify signature: insecure algorithm MD5-RSA"},
      {"non-ASCII DNS name", csr(ec.get(), {.sans = "DNS:\xc3\xa4.test"}), "failed to decode CSR"},
      {"bad URI", csr(ec.get(), {.sans = "URI:http://[::1"}), "failed to decode CSR"},
  };
  for (const Case& c : cases) {
    auto req = Csr(c.pem).GetEnforceRequest();
    // Stops the test here, since error() below is meaningful only for a refused request.
    ASSERT_FALSE(req.has_value()) << c.name;
    EXPECT_EQ(req.error().message(), c.error) << c.name;
  }

  // The accepted request's key keeps the point it was built from.
  auto req = Csr(good).GetEnforceRequest();
  ASSERT_TRUE(req.has_value()) << req.error().message();
  const std::span<const uint8_t> known = req->public_key.KnownEncoded();
  EXPECT_EQ(std::string(known.begin(), known.end()), on_curve);
}

TEST(CSRInputTest, AbsurdSizesAreReadWithoutTrouble) {
  testing::PkeyPtr ec = testing::NewKey("P256");
  std::string sans;
  // The first name goes in without a comma: "DNS:h0.test", then ",DNS:h1.test" and so on up to
  // h2999.
  for (int i = 0; i < 3000; ++i) sans += (i ? ",DNS:h" : "DNS:h") + std::to_string(i) + ".test";
  testing::CsrSpec spec;
  // X.509 profiles limit a common name to 64 characters; reading the request must not enforce
  // that, so 20000 come back unshortened.
  spec.subject = {{"CN", std::string(20000, 'x')}, {"O", std::string(60000, 'o')}};
  spec.sans = sans;
  auto req = Csr(testing::MakeCsrPem(ec.get(), spec)).GetEnforceRequest();
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->alt_names.dns_names.size(), 3000u);
  EXPECT_EQ(req->subject.common_name.size(), 20000u);
}

// Rows with two bad fields pin the order of checks: organizational units before IP addresses, and
// IP addresses before email addresses. Readable values are quoted as '...', while invalid UTF-8
// appears in double quotes with escapes such as \xff.
TEST(ParametersInputTest, ListChecks) {
  testing::PkeyPtr ec = testing::NewKey("P256");
  struct Case {
    std::string name;
    std::function<void(ParametersInput&)> edit;
    std::string error;
  } cases[] = {
      {"nothing", [](ParametersInput&) {},
       "at least one of subject cn or alt_names must be provided"},
      {"blank country", [](ParametersInput& in) { in.sub_country = {"  "}; },
       "invalid subject country param: '  '"},
      {"blank org unit before names",
       [](ParametersInput& in) {
         in.sub_org_unit = {""};
         in.alt_ips = {"x"};
       },
       "invalid subject org_units param: ''"},
      {"bad IP", [](ParametersInput& in) { in.alt_ips = {"10.0.0.300"}; },
       "invalid alt_names ip_addresses param: '10.0.0.300'"},
      {"IP before email",
       [](ParametersInput& in) {
         in.alt_ips = {"nope"};
         in.alt_emails = {" "};
       },
       "invalid alt_names ip_addresses param: 'nope'"},
      {"bad URI", [](ParametersInput& in) { in.alt_uris = {"http://[::1"}; },
       "invalid alt_names uris param: 'http://[::1'"},
      {"invalid UTF-8 common name", [](ParametersInput& in) { in.sub_common_name = "a\xff"; },
       "invalid subject common_name param: \"a\\xff\""},
      {"invalid UTF-8 DNS name", [](ParametersInput& in) { in.alt_dns_names = {"\xc3"}; },
       "invalid alt_names dns_names param: \"\\xc3\""},
  };
  for (const Case& c : cases) {
    // A new input for each row keeps one row's edit from leaking into the next.
    ParametersInput in;
    in.pub_key = keys::PublicKey::Share(ec.get());
    c.edit(in);
    auto req = in.GetEnforceRequest();
    ASSERT_FALSE(req.has_value()) << c.name;
    EXPECT_EQ(req.error().message(), c.error) << c.name;
  }

  // No public key is set here, and the request is still accepted: names alone are enough.
  ParametersInput in;
  in.alt_dns_names = {"a.test", "b.test", "a.test"};
  in.alt_ips = {"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1"};
  auto req = in.GetEnforceRequest();
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->alt_names.dns_names, (Values{"a.test", "b.test"}));
  EXPECT_EQ(req->alt_names.ip_addresses.size(), 2u);
}

}  // namespace
}  // namespace morwick::policy
