/*
 * Checks the small building blocks of certificate handling: turning usage names and request
 * parameters into typed values, matching keys to certificates, working out renewal and expiry
 * times, and making and reading serial numbers. Most tests run tables or lists of inputs and
 * compare exact values or full error messages, so the wording of an error is part of what is fixed
 * here. Certificates are made in memory from test keys.
 */
#include "pki/helpers.h"

#include <gtest/gtest.h>

#include "pki/key_usage.h"
#include "pki/parameters.h"
#include "pki/parse_key.h"
#include "pki/serial_number.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

using namespace std::chrono_literals;

TEST(KeyUsagesTest, NamesToUsages) {
  struct Case {
    std::vector<std::string> names;
    bool is_ca;
    KeyUsage want_bits;
    // Compared as an ordered list, so the order and the repeats of the names show in the result.
    std::vector<ExtKeyUsage> want_ext;
  };
  // Without names the defaults apply, and a CA gets cert sign on top. One given name replaces the
  // defaults: a CA asking for "cert sign" gets that bit alone. "signing" and "digital signature"
  // set the same bit and merge, while "s/mime" and "email protection" stay as two equal entries in
  // the extended list.
  const Case cases[] = {
      {{}, false, kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment, {}},
      {{}, true, kKeyUsageCertSign | kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment, {}},
      {{"cert sign"}, true, kKeyUsageCertSign, {}},
      {{"signing", "digital signature", "content commitment", "key agreement", "data encipherment",
        "crl sign", "encipher only", "decipher only"},
       false,
       kKeyUsageDigitalSignature | kKeyUsageContentCommitment | kKeyUsageKeyAgreement |
           kKeyUsageDataEncipherment | kKeyUsageCRLSign | kKeyUsageEncipherOnly |
           kKeyUsageDecipherOnly,
       {}},
      {{"server auth", "s/mime", "email protection", "any", "microsoft sgc", "netscape sgc"},
       false,
       0,
       {ExtKeyUsage::kServerAuth, ExtKeyUsage::kEmailProtection, ExtKeyUsage::kEmailProtection,
        ExtKeyUsage::kAny, ExtKeyUsage::kMicrosoftServerGatedCrypto,
        ExtKeyUsage::kNetscapeServerGatedCrypto}},
  };
  for (const Case& c : cases) {
    auto got = BuildKeyUsages(c.names, c.is_ca);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->key_usage, c.want_bits);
    EXPECT_EQ(got->ext_key_usage, c.want_ext);
    // The Kube variant takes no CA flag, so its result can be compared with the non-CA rows alone.
    if (!c.is_ca) {
      auto kube = BuildKeyUsagesKube(c.names);
      EXPECT_EQ(kube->key_usage, c.want_bits);
      EXPECT_EQ(kube->ext_key_usage, c.want_ext);
    }
  }
  // Unknown names are gathered in input order into one error; the known "server auth" is left out
  // of it.
  EXPECT_EQ(BuildKeyUsages({"server auth", "foo", "bar"}, false).error().message(),
            "unknown key usages: [foo bar]");
  // Lookup is case-sensitive: "server auth" is known, this spelling is not.
  EXPECT_EQ(BuildKeyUsagesKube({"Server Auth"}).error().message(),
            "unknown key usages: [Server Auth]");
}

TEST(ParametersTest, ParseParameters) {
  EXPECT_EQ(ParseParameters("subject", "country", {}).value(), std::vector<std::string>{});
  // Repeats go by exact text and the first one stays. The second "a" is dropped, while "A" and "
  // a" are kept because values are neither case-folded nor trimmed.
  EXPECT_EQ(ParseParameters("subject", "country", {"a", "b", "a", "A", " a"}).value(),
            (std::vector<std::string>{"a", "b", "A", " a"}));
  // Blank values are rejected, and the first one in the list is named: three spaces here, not the
  // empty string after them.
  EXPECT_EQ(ParseParameters("subject", "country", {"a", "   ", ""}).error().message(),
            "invalid subject country param: '   '");
  EXPECT_EQ(ParseParameters("alt_names", "dns_names", {"\t\n"}).error().message(),
            "invalid alt_names dns_names param: '\t\n'");
}

TEST(ParametersTest, ParseIps) {
  auto ips = ParseIps({"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1", "2001:db8::1"});
  ASSERT_TRUE(ips.has_value());
  ASSERT_EQ(ips->size(), 3u);  // repeats judged by text
  EXPECT_EQ((*ips)[0], (*ips)[1]);
  EXPECT_EQ(IPAddressString((*ips)[0]), "10.0.0.1");
  EXPECT_EQ(IPAddressString((*ips)[2]), "2001:db8::1");
  // The valid address in front of each bad one shows that a single bad entry fails the whole list.
  // Leading zeros, zones and trailing spaces are refused rather than cleaned up.
  for (const char* bad : {"10.0.0", "010.0.0.1", "fe80::1%eth0", "", "host", "1.2.3.4 "}) {
    EXPECT_EQ(ParseIps({"10.0.0.1", bad}).error().message(),
              "invalid alt_names ip_addresses param: '" + std::string(bad) + "'");
  }
}

TEST(ParametersTest, ParseUris) {
  EXPECT_EQ(ParseUris({"spiffe://a/b", "https://h:8443/p?q#f", "spiffe://a/b", "urn:x:y",
                       "relative/path", "", "mailto:a@b"})
                .value(),
            (std::vector<std::string>{"spiffe://a/b", "https://h:8443/p?q#f", "urn:x:y",
                                      "relative/path", "", "mailto:a@b"}));
  // Each entry breaks one rule: empty scheme, port that is not a number, bad percent escape, space
  // in the host, colon in the first segment of something that cannot be a scheme, control
  // character, unclosed bracket.
  for (const char* bad : {"://missing", "http://h:port/", "/c%zz", "http://bad host/", "1seg:ment",
                          "http://h/\x01", "http://[::1/"}) {
    EXPECT_EQ(ParseUris({bad}).error().message(),
              "invalid alt_names uris param: '" + std::string(bad) + "'")
        << bad;
  }
}

TEST(HelpersTest, PublicKeyMatchesCertificate) {
  struct Case {
    std::string cert_key;
    std::string key;
    bool want;
  };
  // Covers equal keys, keys of one algorithm with different sizes, and keys of different
  // algorithms. A mismatch of algorithms is an ordinary false, not an error.
  const Case cases[] = {
      {"rsa2048", "rsa2048", true}, {"rsa2048", "rsa3072", false}, {"p256", "p256", true},
      {"p256", "p384", false},      {"p256", "rsa2048", false},    {"ed25519", "ed25519", true},
      {"ed25519", "p256", false},   {"rsa2048", "ed25519", false},
  };
  for (const Case& c : cases) {
    auto cert = testing::MakeCert({.cn = "c"}, *testing::TestdataKey(c.cert_key));
    auto key = ParsePublicKeyPEM(testing::ReadTestdata(c.key + ".pub.pem")).value();
    EXPECT_EQ(PublicKeyMatchesCertificate(key, cert).value(), c.want) << c.cert_key << " " << c.key;
  }
  // The table has a single Ed25519 key, so a fresh one is needed to show that the key value is
  // compared and not just the algorithm.
  auto other_ed = keys::GenerateEd25519Key().value();
  auto ed_cert = testing::MakeCert({.cn = "c"}, *testing::TestdataKey("ed25519"));
  EXPECT_FALSE(PublicKeyMatchesCertificate(other_ed->Public(), ed_cert).value());
}

TEST(HelpersTest, TimesAndSerials) {
  const base::TimePoint midnight = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // Renewal is due after two thirds of the lifetime: 20 of 30 hours.
  EXPECT_EQ(CalculateRenewalTime(midnight, midnight + 30h), midnight + 20h);
  // The third is cut to whole nanoseconds before doubling: 5 / 3 is 1, twice that is 2.
  // Multiplying first would give 3.
  EXPECT_EQ(CalculateRenewalTime(midnight, midnight + 1ns * 5), midnight + 2ns);
  EXPECT_EQ(FormatTime(midnight + 20h), "2026-01-01T20:00:00Z");

  // The flag says whether an expiration was found; when it is false, the time is just a default
  // value.
  EXPECT_EQ(EarliestExpiration({}), std::make_pair(base::TimePoint(), false));
  auto key = testing::TestKey(0);
  auto a = testing::MakeCert({.cn = "a", .not_after = midnight + 48h}, *key);
  auto b = testing::MakeCert({.cn = "b", .not_after = midnight + 24h}, *key);
  // The empty certificate is skipped instead of counting as the earliest, and the smallest time
  // wins wherever it stands in the list.
  EXPECT_EQ(EarliestExpiration({a, Certificate(), b}), std::make_pair(midnight + 24h, true));

  // Serials differ from call to call, so the bounds are checked over several: at most 16 bytes and
  // no leading zero byte. Empty bytes are allowed, since zero has no significant byte.
  for (int i = 0; i < 20; ++i) {
    auto serial = SerialNumber().value();
    EXPECT_LE(serial.Bytes().size(), 16u);
    EXPECT_TRUE(serial.Bytes().empty() || serial.Bytes()[0] != 0);
  }
  EXPECT_NE(SerialNumber().value(), SerialNumber().value());
  // Leading zero bytes do not count: 00 00 ab prints as "ab", which is 10 * 16 + 11 = 171 in
  // decimal.
  const CertificateSerial s({0x00, 0x00, 0xab});
  EXPECT_EQ(s.Hex(), "ab");
  EXPECT_EQ(s.String(), "171");
  EXPECT_EQ(CertificateSerial().Hex(), "0");
  for (int i = 0; i < 20; ++i) {
    auto serial = SerialNumber().value();
    EXPECT_EQ(ParseSerialHex(serial.Hex()).value(), serial);
  }
  EXPECT_EQ(ParseSerialHex("0aBc").value(), CertificateSerial({0x0a, 0xbc}));
  // An odd number of digits is filled with a zero on the left, so "abc" reads as 0a bc and not ab
  // 0c.
  EXPECT_EQ(ParseSerialHex("abc").value(), CertificateSerial({0x0a, 0xbc}));
  EXPECT_EQ(ParseSerialHex("0").value(), CertificateSerial());
  for (const char* bad : {"", "0x1f", "1f ", "g"}) {
    EXPECT_FALSE(ParseSerialHex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace morwick::pki
