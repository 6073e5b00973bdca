/*
 * Signs leaf certificates through SignCSRTemplate and SignCertificate and lets OpenSSL judge the
 * result instead of the code under test. MakeChain builds a root and an intermediate, LeafTemplate
 * supplies a well-filled request, and the signed leaf then goes to the openssl command, to
 * OpenSSL's own encoders or to a fresh parse. SignCSRTemplate writes back into the template it is
 * given, so a template that has been signed differs from the one that went in. The later tests
 * compare bytes: whole certificates, public keys and validity times must equal what OpenSSL writes
 * for the same content.
 */
#include "pki/sign.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>

#include "keys/in_memory_key.h"
#include "pki/chain.h"
#include "pki/der.h"
#include "pki/encode.h"
#include "pki/helpers.h"
#include "pki/public_key_info.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::MakeCert;
using testing::SignOnlyKey;
using testing::TestKey;

// Fills in several name types at once, so that a single signing exercises many extensions. The
// second organization has characters outside ASCII, which puts UTF-8 into the subject, and the two
// addresses give entries of 4 and of 16 bytes. Callers then change just the fields their case is
// about.
CertificateTemplate LeafTemplate(base::TimePoint now, base::Duration lifetime) {
  CertificateTemplate t;
  t.serial_number = SerialNumber().value();
  t.subject.common_name = "leaf.example.com";
  t.subject.organization = {"Example", "Ünïcode Org"};
  t.subject.country = {"DE"};
  t.public_key = TestKey(3)->Public();
  t.not_before = now;
  t.not_after = now + lifetime;
  t.key_usage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  t.ext_key_usage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  t.basic_constraints_valid = true;
  t.is_ca = true;  // signing marks it not a CA
  t.dns_names = {"leaf.example.com", "*.example.com"};
  t.email_addresses = {"ops@example.com"};
  t.ip_addresses = {ParseIPAddress("10.0.0.1").value(), ParseIPAddress("2001:db8::1").value()};
  t.uris = {"spiffe://example.com/ns/default/sa/leaf"};
  t.crl_distribution_points = {"https://ca.example.com/acme/crl"};
  return t;
}

// The key of the intermediate travels with the certificates because it is the one that signs
// leaves; the root key is needed only while the chain is built.
struct Chain {
  Certificate root;
  Certificate mid;
  std::shared_ptr<keys::InMemoryKey> mid_key;
};

// The intermediate's lifetime is a parameter so that a test can make it the first certificate of
// the chain to expire. By default it runs for a year, while the root ends after the 30 days that
// CertSpec gives.
Chain MakeChain(std::shared_ptr<keys::InMemoryKey> mid_key,
                base::TimePoint mid_not_after = std::chrono::system_clock::now() + 24h * 365) {
  auto root_key = TestKey(0);
  Chain c;
  // The root must override the default constraints: their pathlen:0 would allow no intermediate
  // below it, and `openssl verify` would reject the chain.
  c.root = MakeCert({.cn = "Test Root", .basic_constraints = "critical,CA:TRUE"}, *root_key);
  // Both the issuer certificate and its key are passed. Without the key MakeCert would sign with
  // mid_key, and the intermediate would not verify against the root.
  c.mid = MakeCert({.cn = "Test Intermediate", .not_after = mid_not_after}, *mid_key, c.root,
                   root_key.get());
  c.mid_key = std::move(mid_key);
  return c;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If the
// command fails, the returned text holds its error output, which the callers print with their own
// failures.
std::string OpensslText(const testing::TempDir& dir, const Certificate& cert) {
  std::string out;
  EXPECT_EQ(testing::Run("openssl x509 -noout -text -in " + dir.Write("show.pem", EncodeX509(cert)),
                         &out),
            0);
  return out;
}

// Leaves signed by our code under each issuing key shape pass `openssl verify`,
// carry the signature algorithm of the issuing key and the extension criticality
// of the template.
TEST(SignTest, ChainsVerifyWithOpenssl) {
  struct Case {
    std::string key;
    int signature_nid;
    std::string openssl_name;
  };
  // The digest follows the strength of the issuing key: SHA-256 for RSA 2048, SHA-384 for RSA 3072
  // and 4096, and for EC the digest paired with the curve. Ed25519 has no separate digest, so its
  // name stands alone.
  const Case cases[] = {
      {"rsa2048", NID_sha256WithRSAEncryption, "sha256WithRSAEncryption"},
      {"rsa3072", NID_sha384WithRSAEncryption, "sha384WithRSAEncryption"},
      {"rsa4096", NID_sha384WithRSAEncryption, "sha384WithRSAEncryption"},
      {"p256", NID_ecdsa_with_SHA256, "ecdsa-with-SHA256"},
      {"p384", NID_ecdsa_with_SHA384, "ecdsa-with-SHA384"},
      {"p521", NID_ecdsa_with_SHA512, "ecdsa-with-SHA512"},
      {"ed25519", NID_ED25519, "ED25519"},
  };
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Chain chain = MakeChain(testing::TestdataKey(c.key));
    CertificateTemplate t = LeafTemplate(now, 24h);
    // SignOnlyKey hides the private key material, so signing has to work through the keys::Signer
    // interface alone, for each key type in the table.
    auto signed_chain = SignCSRTemplate({chain.mid, chain.root}, SignOnlyKey(chain.mid_key), t);
    ASSERT_TRUE(signed_chain.has_value()) << signed_chain.error().message();
    ASSERT_EQ(signed_chain->size(), 3u);
    const Certificate& leaf = (*signed_chain)[0];
    EXPECT_EQ((*signed_chain)[1], chain.mid);
    EXPECT_EQ((*signed_chain)[2], chain.root);
    EXPECT_EQ(X509_get_signature_nid(leaf.x509()), c.signature_nid);
    // The template started with is_ca set. Checking the template as well as the leaf shows that
    // SignCSRTemplate clears the flag in the caller's object and not just in the certificate.
    EXPECT_FALSE(t.is_ca);
    EXPECT_FALSE(leaf.IsCA());
    EXPECT_TRUE(leaf.BasicConstraintsValid());
    EXPECT_EQ(leaf.KeyUsage(), kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
    EXPECT_EQ(leaf.RawIssuer(), chain.mid.RawSubject());
    EXPECT_TRUE(leaf.PublicKey().Equal(t.public_key));

    const std::string root = dir.Write("root.pem", EncodeX509(chain.root));
    const std::string mid = dir.Write("mid.pem", EncodeX509(chain.mid));
    const std::string leaf_file = dir.Write("leaf.pem", EncodeX509(leaf));
    std::string out;
    // Only the root is trusted here. The intermediate is given as untrusted, so the command must
    // link leaf to intermediate to root and check the signatures on the way.
    EXPECT_EQ(testing::Run(
                  "openssl verify -CAfile " + root + " -untrusted " + mid + " " + leaf_file, &out),
              0)
        << out;
    const std::string text = OpensslText(dir, leaf);
    EXPECT_NE(text.find("Signature Algorithm: " + c.openssl_name), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"),
              std::string::npos)
        << text;
    // For a critical extension the word follows the colon, as in the two checks above. Here the
    // line ends straight after the colon and space, so a match also proves that the extension is
    // not critical.
    EXPECT_NE(
        text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication, "
                  "TLS Web Client Authentication"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("X509v3 Subject Alternative Name: \n                DNS:leaf.example.com, "
                  "DNS:*.example.com, email:ops@example.com, IP Address:10.0.0.1, "
                  "IP Address:2001:DB8:0:0:0:0:0:1, URI:spiffe://example.com/ns/default/sa/leaf"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 CRL Distribution Points: \n                Full Name:\n"
                        "                  URI:https://ca.example.com/acme/crl"),
              std::string::npos)
        << text;
    // The command escapes bytes outside ASCII: \C3\9C is the UTF-8 form of Ü and \C3\AF that of ï.
    // The two organizations appear as separate attributes, in template order.
    EXPECT_NE(
        text.find(
            "Subject: C = DE, O = Example, O = \\C3\\9Cn\\C3\\AFcode Org, CN = leaf.example.com"),
        std::string::npos)
        << text;
  }
}

TEST(SignTest, AlternativeNamesAreCriticalOnlyWithoutSubject) {
  testing::TempDir dir;
  Chain chain = MakeChain(TestKey(1));
  CertificateTemplate t = LeafTemplate(std::chrono::system_clock::now(), 1h);
  // With an empty subject the alternative names are the only identity in the certificate, and RFC
  // 5280 then requires that extension to be critical.
  t.subject = Name{};
  auto signed_chain = SignCSRTemplate({chain.mid, chain.root}, *chain.mid_key, t);
  ASSERT_TRUE(signed_chain.has_value()) << signed_chain.error().message();
  const std::string text = OpensslText(dir, (*signed_chain)[0]);
  EXPECT_NE(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos) << text;

  // Without any extension beyond basic constraints nothing else is written.
  CertificateTemplate bare;
  // This template asks for no key usage, names or other optional content. The single extension
  // counted below describes the issuer's key.
  bare.public_key = TestKey(3)->Public();
  bare.subject.common_name = "bare";
  bare.not_before = std::chrono::system_clock::now();
  bare.not_after = bare.not_before + 1h;
  auto cert = SignCertificate(bare, chain.mid, bare.public_key, *chain.mid_key);
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  EXPECT_EQ(X509_get_ext_count(cert->x509()), 1);  // the authority key identifier
}

TEST(SignTest, ClampsToTheChainAndRefusesShortLifetimes) {
  const auto now = std::chrono::system_clock::now();
  // Certificate times hold whole seconds. Without the floor, the fraction kept in mid_expiry would
  // make the equality checks against the clamped time fail.
  const auto mid_expiry = std::chrono::floor<std::chrono::seconds>(now + 24h * 10);
  Chain chain = MakeChain(TestKey(1), mid_expiry);
  const std::vector<Certificate> ca = {chain.mid, chain.root};

  // The leaf asks for 90 days, the intermediate has 10 left and the root about 30, so the earliest
  // end in the chain, mid_expiry, must win. The new end is written to the template too.
  CertificateTemplate t = LeafTemplate(now, 24h * 90);
  auto signed_chain = SignCSRTemplate(ca, *chain.mid_key, t);
  ASSERT_TRUE(signed_chain.has_value()) << signed_chain.error().message();
  EXPECT_EQ(t.not_after, mid_expiry);
  EXPECT_EQ((*signed_chain)[0].NotAfter(), mid_expiry);

  struct Case {
    base::Duration left;  // lifetime left before the chain's expiry
    bool ok;
  };
  // The two values sit on either side of the limit: 29 seconds is refused and exactly 30 is
  // accepted.
  for (const Case& c : {Case{29s, false}, Case{30s, true}}) {
    // The start is placed just before the chain's end. With 29s left, the template runs from
    // mid_expiry - 29s for 24 hours, is cut at mid_expiry and so keeps 29 seconds.
    CertificateTemplate short_lived = LeafTemplate(mid_expiry - c.left, 24h);
    auto result = SignCSRTemplate(ca, *chain.mid_key, short_lived);
    EXPECT_EQ(result.has_value(), c.ok) << c.left.count();
    if (!c.ok) {
      // The message quotes the window after clamping, so its end is mid_expiry and not the 24
      // hours that were requested.
      EXPECT_EQ(result.error().message(), "certificate lifetime is less than 30 seconds (" +
                                              FormatTime(mid_expiry - c.left) + " until " +
                                              FormatTime(mid_expiry) + ")");
    }
  }
}

TEST(SignTest, Errors) {
  const auto now = std::chrono::system_clock::now();
  Chain chain = MakeChain(TestKey(1));
  // One template serves the whole test. The successful signing below changes it, but it can still
  // be signed again, so the later failures come from the key or name under test.
  CertificateTemplate t = LeafTemplate(now, 1h);
  EXPECT_EQ(SignCSRTemplate({}, *chain.mid_key, t).error().message(),
            "no CA certificates given to sign CSR template");

  // A signer that does not hold the issuer's key, also after the right one has signed
  // (the certificate remembers the key that matched).
  ASSERT_TRUE(SignCSRTemplate({chain.mid, chain.root}, *chain.mid_key, t).has_value());
  auto wrong = SignCSRTemplate({chain.mid, chain.root}, *TestKey(2), t);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("error creating x509 certificate: "))
      << wrong.error().message();

  // A 1024-bit RSA issuer has no signature algorithm.
  auto small_key = keys::GenerateRSAKey(1024).value();
  // MakeCert signs through OpenSSL with SHA-256 whatever the key size, which lets a 1024-bit CA
  // exist. The refusal therefore comes from the code that picks the signature algorithm.
  auto small_ca = MakeCert({.cn = "small"}, *small_key);
  auto small = SignCSRTemplate({small_ca}, *small_key, t);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(),
            "error determining signature algorithm: unsupported rsa keysize specified: 1024");

  // Names that IA5String cannot hold.
  t.dns_names = {"bücher.example"};
  auto bad_name = SignCSRTemplate({chain.mid, chain.root}, *chain.mid_key, t);
  ASSERT_FALSE(bad_name.has_value());
  // The literal is split after \xbc because the next letter, c, is also a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(bad_name.error().message(),
            "error creating x509 certificate: x509: \"b\xc3\xbc"
            "cher.example\" cannot be encoded "
            "as an IA5String");
}

}  // namespace
}  // namespace morwick::pki

namespace morwick::pki {
namespace {

// Certificates signed here are parsed lazily; what they claim about themselves must
// match a full parse of their DER.
TEST(SignTest, SignedCertificatesMatchTheirParsedForm) {
  auto key = TestKey(0);
  auto ca = MakeCert({.cn = "ca", .basic_constraints = "critical,CA:TRUE"}, *key);
  struct Case {
    std::string name;
    bool is_ca;
    KeyUsage usage;
    bool same_key;
  };
  // Each row after the first differs from it in one respect: the key usage twice, then the CA
  // flag, then the key. A mismatch thus points to the property that was misjudged.
  const Case cases[] = {
      {"re-signed CA", true, kKeyUsageCertSign, true},
      {"CA without key usage", true, 0, true},
      {"CA that may not sign certificates", true, kKeyUsageDigitalSignature, true},
      {"leaf with the issuer's key", false, kKeyUsageCertSign, true},
      {"CA with another key", true, kKeyUsageCertSign, false},
  };
  for (const Case& c : cases) {
    CertificateTemplate t = LeafTemplate(std::chrono::system_clock::now(), 1h);
    t.is_ca = c.is_ca;
    t.key_usage = c.usage;
    // SignCertificate gets the same key as issuer in each row; same_key decides only which public
    // key is certified.
    t.subject.common_name = "ca";
    t.public_key = c.same_key ? key->Public() : TestKey(3)->Public();
    auto cert = SignCertificate(t, ca, t.public_key, *key);
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    auto parsed = Certificate::FromDer(cert->Raw()).value();
    // The table holds no expected answer. What counts is that the answer for the object returned
    // by signing equals the one worked out from an independent parse of the same bytes.
    EXPECT_EQ(IsSelfSigned(*cert), VerifiesAgainst(parsed, parsed)) << c.name;
    EXPECT_EQ(cert->NotBefore(), parsed.NotBefore()) << c.name;
    EXPECT_EQ(cert->NotAfter(), parsed.NotAfter()) << c.name;
    // SignCertificate keeps the CA flag of the template, unlike SignCSRTemplate, which clears it.
    EXPECT_EQ(cert->IsCA(), c.is_ca) << c.name;
  }
}

}  // namespace
}  // namespace morwick::pki

namespace morwick::pki {
namespace {

// With a null output pointer OpenSSL allocates the buffer, and `owned` frees it after the bytes
// are copied. A failure gives an empty vector, which cannot be confused with an empty name, since
// that encodes as the two bytes 30 00.
std::vector<uint8_t> I2d(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int len = i2d_X509_NAME(name, &out);
  if (len <= 0) return {};
  base::OpenSSLBytesPtr owned(out);
  return std::vector<uint8_t>(out, out + len);
}

// What OpenSSL writes for the parts of `cert` after decoding them: the TBSCertificate
// from its fields, the subject from a fresh copy of its attributes and every extension
// from its decoded value (bit counts and default values written afresh). Certificates written here
// must be canonical DER, so each part must come out as it went in.
void ExpectReencodesToItself(const Certificate& cert) {
  // Works on a duplicate, because the steps below modify extensions and force a new encoding;
  // `cert` must keep its original bytes for the comparison.
  base::X509Ptr x509 = base::X509Ptr(X509_dup(cert.x509()));
  ASSERT_NE(x509, nullptr);
  const std::span<const uint8_t> raw = cert.Raw();
  // Criticality as OpenSSL writes it: absent when false.
  for (int i = 0; i < X509_get_ext_count(x509.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x509.get(), i);
    // DER leaves out a field that has its default value. Had the certificate spelled out a false
    // flag, resetting it here would drop those bytes and the comparison below would fail.
    X509_EXTENSION_set_critical(ext, X509_EXTENSION_get_critical(ext));
  }
  unsigned char* tbs = nullptr;
  // The plain encoder may return the bytes cached when the certificate was parsed, which would
  // compare the input with itself. The `re` variant discards that cache and encodes from the
  // fields.
  const int tbs_len = i2d_re_X509_tbs(x509.get(), &tbs);
  ASSERT_GT(tbs_len, 0);
  base::OpenSSLBytesPtr owned_tbs(tbs);
  const std::vector<uint8_t> reencoded(tbs, tbs + tbs_len);
  // The TBSCertificate is the first element inside the certificate's SEQUENCE.
  const size_t header = raw[1] < 0x80 ? 2 : 2 + (raw[1] & 0x7f);
  // A second byte of 0x82 means that two length bytes follow, so header is 2 + 2 = 4 and the
  // comparison starts at raw[4]. Below 0x80 that byte is the length itself and header is 2. Only
  // tbs_len bytes are compared, which leaves the signature out.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + header, raw.begin() + header + tbs_len), reencoded);

  const X509_NAME* subject = X509_get_subject_name(x509.get());
  base::X509NamePtr copy(X509_NAME_new());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    // The -1 appends, and the 0 starts a new relative name for each attribute. A subject that
    // grouped several attributes in one set would therefore not compare equal.
    ASSERT_EQ(X509_NAME_add_entry(copy.get(), X509_NAME_get_entry(subject, i), -1, 0), 1);
  }
  EXPECT_EQ(I2d(copy.get()), cert.RawSubject());

  for (int i = 0; i < X509_get_ext_count(x509.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x509.get(), i);
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
    // A null method means that OpenSSL has no decoder for the extension, so a kind it does not
    // know ends the check here.
    ASSERT_NE(method, nullptr);
    void* value = X509V3_EXT_d2i(ext);
    ASSERT_NE(value, nullptr);
    // Key usage is a list of named bits, and DER drops its trailing zeros. Digital signature (bit
    // 0) with key encipherment (bit 2) gives the byte 0xA0 with 5 unused bits, so the value must
    // read 03 02 05 A0.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_key_usage) {
      // Forget the unused-bit count as read, so that OpenSSL works it out from the bits.
      static_cast<ASN1_BIT_STRING*>(value)->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    }
    unsigned char* out = nullptr;
    const int len = ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), &out, ASN1_ITEM_ptr(method->it));
    // The decoded value belongs to this function. It is freed before the length is asserted,
    // because a failing ASSERT returns at once.
    ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
    ASSERT_GT(len, 0);
    base::OpenSSLBytesPtr owned(out);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len),
              std::vector<uint8_t>(ASN1_STRING_get0_data(data),
                                   ASN1_STRING_get0_data(data) + ASN1_STRING_length(data)))
        << OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(ext)));
  }
}

TEST(SignTest, WritesCanonicalDer) {
  auto key = TestKey(0);
  auto ca = MakeCert({.cn = "ca", .basic_constraints = "critical,CA:TRUE"}, *key);
  const auto now = std::chrono::system_clock::now();
  // `change` edits a fresh LeafTemplate, so a case states only how it departs from the full leaf.
  struct Case {
    std::string name;
    std::function<void(CertificateTemplate&)> change;
  };
  const Case cases[] = {
      {"leaf with every kind of name", [](CertificateTemplate&) {}},
      {"every key usage and extended key usage",
       [](CertificateTemplate& t) {
         // Shifting 1 by n and subtracting 1 sets the low n bits, for example 7 for n = 3, so each
         // defined usage bit is on.
         t.key_usage = (1u << kKeyUsageBitCount) - 1;
         t.ext_key_usage.clear();
         // Walks the enumerators by number from 0 to the named one. If another is added after it,
         // this bound has to move for the new usage to be covered.
         for (int u = 0; u <= static_cast<int>(ExtKeyUsage::kNetscapeServerGatedCrypto); ++u) {
           t.ext_key_usage.push_back(static_cast<ExtKeyUsage>(u));
         }
       }},
      {"key usage ending in a byte's low bit",
       [](CertificateTemplate& t) { t.key_usage = kKeyUsageEncipherOnly; }},
      {"decipher only", [](CertificateTemplate& t) { t.key_usage = kKeyUsageDecipherOnly; }},
      {"CA with its own key id",
       [&](CertificateTemplate& t) {
         // Certifies the issuer's own key in place of the one chosen by the outer loop, so the
         // subject key and the issuer key are the same here.
         t.is_ca = true;
         t.public_key = key->Public();
       }},
      {"long names and a serial with its top bit set",
       [](CertificateTemplate& t) {
         // Lengths from 128 up need the long form: 200 is written as 81 C8, and the DNS name
         // below, 150 + 8 = 158 characters, as 81 9E. Enclosing lengths grow with them.
         t.subject.organizational_unit = {std::string(200, 'u'), "ünïcode"};
         t.subject.locality = {"Berlin"};
         t.subject.province = {"Berlin"};
         t.dns_names.push_back(std::string(150, 'd') + ".example");
         // INTEGER is signed in DER, so twenty bytes of 0xff need a leading zero byte to stay
         // positive, which makes 21 content bytes.
         t.serial_number = CertificateSerial(std::vector<uint8_t>(20, 0xff));
       }},
      {"zero serial, no names, valid past 2049",
       [&](CertificateTemplate& t) {
         t.serial_number = CertificateSerial();
         t.subject = Name{};
         // Forty times 365 days from 1 January 2025 ends in December 2064. The end then needs
         // GeneralizedTime while the start still uses UTCTime, so both forms occur in one validity
         // field.
         t.not_after = now + 24h * 365 * 40;
       }},
      {"nothing optional",
       [](CertificateTemplate& t) {
         // Starts from a default template and carries over only the key and the dates; assigning
         // it to t drops the usages, names and other fields that LeafTemplate set.
         CertificateTemplate bare;
         bare.public_key = t.public_key;
         bare.not_before = t.not_before;
         bare.not_after = t.not_after;
         t = bare;
       }},
  };
  // These are the keys being certified. The signer stays the same P-256 key throughout, so the
  // loop varies the encoded public key and not the signature.
  for (const std::string key_name : {"p256", "rsa2048", "ed25519"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(key_name + ": " + c.name);
      CertificateTemplate t = LeafTemplate(now, 1h);
      t.public_key = testing::TestdataKey(key_name)->Public();
      // Runs after the public key is set, so that a case can replace it.
      c.change(t);
      auto cert = SignCertificate(t, ca, t.public_key, *key);
      ASSERT_TRUE(cert.has_value()) << cert.error().message();
      EXPECT_TRUE(VerifiesAgainst(*cert, ca));
      ExpectReencodesToItself(*cert);
    }
  }
}

// Public keys are written as OpenSSL's encoder writes them, also from a point known
// beforehand.
TEST(SignTest, PublicKeysAsOpensslWritesThem) {
  for (const std::string name : {"rsa2048", "p256", "p384", "p521", "ed25519"}) {
    SCOPED_TRACE(name);
    const keys::PublicKey key = testing::TestdataKey(name)->Public();
    auto encoded = EncodePublicKey(key);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(encoded->der, key.Der());
    // Only EC keys have a point to hand over, so the second half of the test does not apply to RSA
    // and Ed25519.
    if (key.Algorithm() != keys::PublicKeyAlgorithm::kECDSA) continue;
    // An uncompressed point is one prefix byte and two coordinates. P-521 needs 66 bytes for each
    // (521 bits rounded up), so 133 bytes hold the largest curve here; P-256 fills 65 of them.
    uint8_t point[1 + 2 * 66];
    size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.pkey(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof(point), &length),
              1);
    // Encodes the same key again with its point supplied by the caller. Both routes must give
    // identical bytes, or certificates would depend on how a key was obtained.
    auto carried = EncodePublicKey(
        keys::PublicKey::ShareWithEncoded(key.pkey(), std::span<const uint8_t>(point, length)));
    ASSERT_TRUE(carried.has_value()) << carried.error().message();
    EXPECT_EQ(carried->der, encoded->der);
    EXPECT_EQ(carried->bits_offset, encoded->bits_offset);
  }
}

// Validity times are UTCTime from 1950 to 2049 and GeneralizedTime outside, as OpenSSL
// writes them.
TEST(SignTest, ValidityTimesAsOpensslWritesThem) {
  // The first two values lie on either side of 1950-01-01T00:00:00Z, and 2524607999 and 2524608000
  // on either side of 2050-01-01. The last two are far outside, in the years 1684 and 2255.
  for (const int64_t seconds :
       {int64_t{-631152001}, int64_t{-631152000}, int64_t{0}, int64_t{1700000000},
        int64_t{2524607999}, int64_t{2524608000}, int64_t{-9000000000}, int64_t{9000000000}}) {
    SCOPED_TRACE(seconds);
    std::vector<uint8_t> ours;
    // The extra 999 ms must be dropped by rounding down, also before 1970. For -631152001 the sum
    // is -631152000.001; cutting towards zero would give -631152000, which is 1950 and UTCTime
    // instead of the last second of 1949.
    AppendTime(ours, base::TimePoint(std::chrono::seconds(seconds) + 999ms));
    base::Asn1TimePtr expected(ASN1_TIME_adj(nullptr, static_cast<time_t>(seconds), 0, 0));
    ASSERT_NE(expected, nullptr);
    unsigned char* out = nullptr;
    const int len = i2d_ASN1_TIME(expected.get(), &out);
    base::OpenSSLBytesPtr owned(out);
    EXPECT_EQ(ours, std::vector<uint8_t>(out, out + len));
  }
}

}  // namespace
}  // namespace morwick::pki
